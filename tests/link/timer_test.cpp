// The response timer over the fake tick count: strictly-greater expiry,
// arithmetic modulo 2^32 across the wrap, and the restart rule.
#include <cstdint>
#include <limits>

#include "link/timer.hpp"
#include "state.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

link::timer_record &link_timer = state.link_timer;
void timer_start(std::uint32_t limit) { link::timer_start(state.link_timer, limit); }
void timer_restart() { link::timer_restart(state.link_timer); }
bool timer_expired() { return link::timer_expired(state.link_timer); }

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

class TimerTest : public LibraryTest {};

TEST_F(TimerTest, ExpiresOnlyWhenElapsedTimeExceedsTheLimit) {
    struct Case {
        const char *name;
        std::uint32_t start;
        std::uint32_t limit;
        std::uint32_t test;
        bool expired;
    };
    const Case cases[] = {
        {"limit 500, elapsed 500", 1000, 500, 1500, false},
        {"limit 500, elapsed 501", 1000, 500, 1501, true},
        {"limit 500, tested at the start", 1000, 500, 1000, false},
        {"started 256 before the wrap, limit 511, elapsed 512", kMax - 255, 511, 256, true},
        {"started 256 before the wrap, limit 512, elapsed 512", kMax - 255, 512, 256, false},
        {"limit 0 at the start", 77, 0, 77, false},
        {"limit 0 one millisecond on", 77, 0, 78, true},
        {"limit 2^32-1 one millisecond on", 5, kMax, 6, false},
        {"limit 2^32-1 half the range on", 5, kMax, 5 + 0x80000000u, false},
        {"limit 2^32-1 the whole range on", 5, kMax, 4, false},
        {"limit 2^32-1 started at the top, tested at 0", kMax, kMax, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clock.now = c.start;
        timer_start(c.limit);
        EXPECT_EQ(link_timer.start_tick, c.start);
        EXPECT_EQ(link_timer.limit_ms, c.limit);
        clock.now = c.test;
        EXPECT_EQ(timer_expired(), c.expired);
    }
}

TEST_F(TimerTest, BeforeAnyStartHasExpiredWheneverTheTickIsAboveZero) {
    struct Case {
        std::uint32_t tick;
        bool expired;
    };
    const Case cases[] = {{0, false}, {1, true}, {500, true}, {kMax, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tick);
        clock.now = c.tick;
        EXPECT_EQ(timer_expired(), c.expired);
    }
}

TEST_F(TimerTest, RestartCountsFromNowAndKeepsTheLimit) {
    clock.now = 1000;
    timer_start(500);
    clock.now = 5000;
    timer_restart();
    EXPECT_EQ(link_timer.start_tick, 5000u);
    EXPECT_EQ(link_timer.limit_ms, 500u);

    clock.now = 5500;
    EXPECT_FALSE(timer_expired());
    clock.now = 5501;
    EXPECT_TRUE(timer_expired());
}

TEST_F(TimerTest, RestartAcrossTheWrapCountsModulo2To32) {
    clock.now = 0;
    timer_start(300);
    clock.now = kMax - 99;
    timer_restart();
    clock.now = 200;  // 300 ms after the restart
    EXPECT_FALSE(timer_expired());
    clock.now = 201;
    EXPECT_TRUE(timer_expired());
}

TEST_F(TimerTest, StaysExpiredUntilTheNextStartOrRestart) {
    clock.now = 10;
    timer_start(20);
    clock.now = 31;
    EXPECT_TRUE(timer_expired());
    clock.now = 100000;
    EXPECT_TRUE(timer_expired());
    EXPECT_EQ(link_timer.start_tick, 10u);
    EXPECT_EQ(link_timer.limit_ms, 20u);

    timer_restart();
    EXPECT_FALSE(timer_expired());
}

TEST_F(TimerTest, EachOperationReadsTheTickCountOnce) {
    clock.now = 100;
    clock.step = 1;
    timer_start(50);
    EXPECT_EQ(clock.now, 101u);
    timer_restart();
    EXPECT_EQ(clock.now, 102u);
    EXPECT_EQ(link_timer.start_tick, 101u);
    EXPECT_FALSE(timer_expired());
    EXPECT_EQ(clock.now, 103u);
}

}  // namespace
}  // namespace klov::testing
