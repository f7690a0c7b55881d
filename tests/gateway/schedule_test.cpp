// The line's schedule: requests first, polls round robin among the due
// ones, offline after N failures, back-off doubling to its cap, a bounded
// request queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schedule.hpp"

namespace klov::gateway {
namespace {

poll_policy every(int interval_ms, int offline_after = 3, int backoff_ms = 1000, int backoff_max_ms = 8000) {
    return {interval_ms, offline_after, backoff_ms, backoff_max_ms};
}

// Runs the schedule from 0 to end_ms, each poll taking took_ms and
// answered unless its slave is in dead; the slaves polled, in order.
std::vector<std::size_t> simulate(poll_schedule &s, time_ms end_ms, int took_ms, const std::vector<bool> &dead) {
    std::vector<std::size_t> polled;
    time_ms now = 0;
    while (now < end_ms) {
        const auto slave = s.next_due(now);
        if (!slave) {
            now = s.next_time();
            continue;
        }
        polled.push_back(*slave);
        now += took_ms;
        if (dead[*slave]) {
            s.failed(*slave, now);
        } else {
            s.answered(*slave, now);
        }
    }
    return polled;
}

TEST(Schedule, DueSlavesAreServedRoundRobin) {
    // Three slaves always due (their interval is shorter than a poll): each
    // gets a third of the polls, in turn.
    poll_schedule s({every(1), every(1), every(1)}, 0);
    const std::vector<std::size_t> polled = simulate(s, 30, 5, {false, false, false});
    ASSERT_EQ(polled.size(), 6u);
    EXPECT_EQ(polled, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2}));
}

TEST(Schedule, AFastSlaveDoesNotStarveASlowOne) {
    poll_schedule s({every(10), every(100)}, 0);
    const std::vector<std::size_t> polled = simulate(s, 1000, 2, {false, false});
    const auto slow = std::count(polled.begin(), polled.end(), 1u);
    const auto fast = std::count(polled.begin(), polled.end(), 0u);
    EXPECT_EQ(slow, 10);
    EXPECT_GE(fast, 98);
}

TEST(Schedule, AHeldUpPollKeepsItsRateButDoesNotBurst) {
    poll_schedule s({every(100)}, 0);
    ASSERT_TRUE(s.next_due(0));
    s.answered(0, 0);
    EXPECT_EQ(s.due(0), 100);
    // Polled 60 ms late: the next one stays on its beat.
    ASSERT_TRUE(s.next_due(160));
    s.answered(0, 160);
    EXPECT_EQ(s.due(0), 200);
    // Polled three intervals late: no burst of missed polls, the next is
    // counted from now.
    ASSERT_TRUE(s.next_due(500));
    s.answered(0, 500);
    EXPECT_EQ(s.due(0), 500);
}

TEST(Schedule, OfflineAfterNFailuresThenBackOffDoublingToTheCap) {
    poll_schedule s({every(100, 3, 1000, 4000)}, 0);
    EXPECT_EQ(s.answered(0, 0), availability_change::came_online);
    EXPECT_EQ(s.failed(0, 100), availability_change::none);
    EXPECT_EQ(s.failed(0, 200), availability_change::none);
    EXPECT_TRUE(s.online(0));
    EXPECT_EQ(s.failed(0, 300), availability_change::went_offline);
    EXPECT_FALSE(s.online(0));
    EXPECT_EQ(s.due(0), 1300);
    struct step {
        time_ms at;
        time_ms next_due;
    };
    for (const step &st : {step{1300, 3300}, step{3300, 7300}, step{7300, 11300}, step{11300, 15300}}) {
        EXPECT_EQ(s.failed(0, st.at), availability_change::none);
        EXPECT_EQ(s.due(0), st.next_due) << "after the try at " << st.at;
    }
    // Its first answer makes it online, back at its interval.
    EXPECT_EQ(s.answered(0, 15300), availability_change::came_online);
    EXPECT_EQ(s.due(0), 15300 + 100);
    EXPECT_EQ(s.failed(0, 15400), availability_change::none);
}

TEST(Schedule, ASlaveThatNeverAnsweredIsBackedOffWithoutATransition) {
    poll_schedule s({every(100, 2, 500, 500)}, 0);
    EXPECT_EQ(s.failed(0, 50), availability_change::none);
    EXPECT_EQ(s.failed(0, 150), availability_change::none);
    EXPECT_TRUE(s.backing_off(0));
    EXPECT_EQ(s.due(0), 650);
}

TEST(Schedule, ADeadSlaveCostsTheOthersOneTimeoutPerBackOff) {
    // Slave 2 is dead; a poll takes 10 ms, a failed one 100 ms (a timeout).
    poll_schedule s({every(50), every(50), every(50, 2, 400, 1600)}, 0);
    std::vector<std::size_t> polled;
    time_ms now = 0;
    while (now < 10000) {
        const auto slave = s.next_due(now);
        if (!slave) {
            now = s.next_time();
            continue;
        }
        polled.push_back(*slave);
        if (*slave == 2) {
            now += 100;
            s.failed(2, now);
        } else {
            now += 10;
            s.answered(*slave, now);
        }
    }
    const auto tries = std::count(polled.begin(), polled.end(), 2u);
    // Two failures, then tries 400, 800, 1600, 1600... ms apart.
    EXPECT_LE(tries, 2 + 1 + 1 + 10000 / 1600);
    // Each try of the dead slave holds the others up by one timeout, which
    // costs them at most one poll of their 200 in the 10 s.
    EXPECT_GE(std::count(polled.begin(), polled.end(), 0u), 200 - tries);
    EXPECT_GE(std::count(polled.begin(), polled.end(), 1u), 200 - tries);
}

TEST(Schedule, LineLostMakesEverySlaveOfflineAndReopenMakesThemDue) {
    poll_schedule s({every(100), every(100)}, 0);
    s.answered(0, 0);
    s.answered(1, 0);
    s.line_lost();
    EXPECT_FALSE(s.online(0));
    EXPECT_FALSE(s.online(1));
    s.line_reopened(5000);
    EXPECT_EQ(s.next_time(), 5000);
    EXPECT_EQ(s.answered(0, 5000), availability_change::came_online);
}

TEST(Schedule, RequestsGoFirstInArrivalOrderAndTheQueueIsBounded) {
    poll_schedule polls({every(100)}, 0);
    request_queue<std::string> requests(2);
    std::string a = "a";
    std::string b = "b";
    std::string c = "c";
    EXPECT_TRUE(requests.push(a));
    EXPECT_TRUE(requests.push(b));
    EXPECT_FALSE(requests.push(c));
    EXPECT_EQ(c, "c");  // refused, given back whole
    auto first = next_job(requests, polls, 0);
    auto second = next_job(requests, polls, 0);
    auto third = next_job(requests, polls, 0);
    ASSERT_TRUE(std::holds_alternative<std::string>(first));
    EXPECT_EQ(std::get<std::string>(first), "a");
    EXPECT_EQ(std::get<std::string>(second), "b");
    ASSERT_TRUE(std::holds_alternative<poll_job>(third));
    polls.answered(0, 0);
    auto idle = next_job(requests, polls, 10);
    ASSERT_TRUE(std::holds_alternative<idle_until>(idle));
    EXPECT_EQ(std::get<idle_until>(idle).when, 100);
}

}  // namespace
}  // namespace klov::gateway
