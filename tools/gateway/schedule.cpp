/*
 * Decides which slave of a line is polled next and when, and turns runs of failures into online
 * and offline changes. next_due picks a slave but leaves its due time alone; answered or failed
 * must follow to move it, or the slave stays due. The caller passes the time in, and no clock is
 * read here.
 */
#include "schedule.hpp"

#include <algorithm>
#include <limits>

namespace klov::gateway {

namespace {

// The next poll is an interval after this one was due, so that a poll held
// up by another slave's timeout keeps its slave's rate; a slave more than an
// interval behind starts again from now instead of catching up in a burst.
time_ms next_interval(time_ms due, int interval_ms, time_ms now) {
    // With due 1000 and an interval of 500, the next poll is at 1500 when now is 1400; from 2000
    // on it is now.
    const time_ms next = due + interval_ms;
    return next + interval_ms <= now ? now : next;
}

}  // namespace

poll_schedule::poll_schedule(std::vector<poll_policy> policies, time_ms now) {
    for (const poll_policy &policy : policies) {
        slave_state s;
        s.policy = policy;
        s.due = now;
        s.backoff_ms = policy.backoff_ms;
        slaves_.push_back(s);
    }
}

std::optional<std::size_t> poll_schedule::next_due(time_ms now) {
    for (std::size_t i = 0; i < slaves_.size(); ++i) {
        // The search starts behind the slave picked last, so one that is due again at once cannot
        // keep the others waiting.
        const std::size_t at = (cursor_ + i) % slaves_.size();
        if (slaves_[at].due <= now) {
            cursor_ = at + 1;
            return at;
        }
    }
    return std::nullopt;
}

time_ms poll_schedule::next_time() const {
    time_ms first = std::numeric_limits<time_ms>::max();
    for (const slave_state &s : slaves_) first = std::min(first, s.due);
    return first;
}

availability_change poll_schedule::answered(std::size_t slave, time_ms now) {
    slave_state &s = slaves_[slave];
    s.due = next_interval(s.due, s.policy.interval_ms, now);
    return request_answered(slave, now);
}

// Leaves due as it is, so a request does not shift the slave's polls.
availability_change poll_schedule::request_answered(std::size_t slave, time_ms) {
    slave_state &s = slaves_[slave];
    s.failures = 0;
    s.backing_off = false;
    s.backoff_ms = s.policy.backoff_ms;
    if (s.online) return availability_change::none;
    s.online = true;
    return availability_change::came_online;
}

availability_change poll_schedule::failed(std::size_t slave, time_ms now) {
    slave_state &s = slaves_[slave];
    ++s.failures;
    // With offline_after 3, backoff_ms 1000 and backoff_max_ms 5000, the third failure in a row
    // waits 1000, the later ones 2000, 4000, 5000 and 5000.
    if (s.backing_off) {
        s.backoff_ms = std::min(s.backoff_ms * 2, s.policy.backoff_max_ms);
        s.due = now + s.backoff_ms;
        return availability_change::none;
    }
    if (s.failures < s.policy.offline_after) {
        s.due = next_interval(s.due, s.policy.interval_ms, now);
        return availability_change::none;
    }
    s.backing_off = true;
    s.backoff_ms = s.policy.backoff_ms;
    s.due = now + s.backoff_ms;
    if (!s.online) return availability_change::none;
    s.online = false;
    return availability_change::went_offline;
}

// Slaves go offline here without a returned change; the next answer of each gives came_online
// again.
void poll_schedule::line_lost() {
    for (slave_state &s : slaves_) {
        s.online = false;
        s.backing_off = false;
        s.failures = 0;
        s.backoff_ms = s.policy.backoff_ms;
    }
}

void poll_schedule::line_reopened(time_ms now) {
    for (slave_state &s : slaves_) s.due = now;
}

}  // namespace klov::gateway
