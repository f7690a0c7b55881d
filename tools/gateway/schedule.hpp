// What a line does next: the requests from the broker first, in the order
// they came, then the polls that are due, round robin among the due ones,
// so that no slave's rate starves another's. A slave that fails
// offline_after times in a row is offline and is then tried only at its
// back-off interval, which doubles up to a cap at each failure: one dead
// slave costs the others at most one timeout per back-off. It is online
// again at its first answer.
//
// Times are milliseconds of a monotonic clock, passed in, so that the rules
// are tested without waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace klov::gateway {

using time_ms = std::int64_t;

struct poll_policy {
    int interval_ms = 1000;
    int offline_after = 3;
    int backoff_ms = 1000;
    int backoff_max_ms = 60000;
};

enum class availability_change { none, went_offline, came_online };

class poll_schedule {
public:
    // Every slave is due at now. A slave is offline until it answers; it is
    // backed off only once it has failed offline_after times in a row.
    poll_schedule(std::vector<poll_policy> policies, time_ms now);

    // The slave to poll now: the first due one from the slave after the last
    // polled, wrapping; nothing when none is due.
    std::optional<std::size_t> next_due(time_ms now);
    // When the next poll falls due.
    time_ms next_time() const;

    // The outcome of a poll of slave, which next_due gave.
    availability_change answered(std::size_t slave, time_ms now);
    availability_change failed(std::size_t slave, time_ms now);
    // A request's answer also shows that the slave is there; a failed
    // request counts for nothing.
    availability_change request_answered(std::size_t slave, time_ms now);

    // The line's device is lost: every slave is offline, its failures and
    // back-off forgotten. When it opens again, every slave is due at once.
    void line_lost();
    void line_reopened(time_ms now);

    // A slave known online from before (a configuration read again): it
    // is not told online a second time, and its failures make it offline.
    void assume_online(std::size_t slave) { slaves_[slave].online = true; }

    bool online(std::size_t slave) const { return slaves_[slave].online; }
    bool backing_off(std::size_t slave) const { return slaves_[slave].backing_off; }
    int backoff_ms(std::size_t slave) const { return slaves_[slave].backoff_ms; }
    time_ms due(std::size_t slave) const { return slaves_[slave].due; }
    std::size_t size() const { return slaves_.size(); }

private:
    struct slave_state {
        poll_policy policy;
        time_ms due = 0;
        int failures = 0;
        bool online = false;
        bool backing_off = false;
        int backoff_ms = 0;
    };
    std::vector<slave_state> slaves_;
    std::size_t cursor_ = 0;
};

// A bounded queue of requests in arrival order.
template <typename Request>
class request_queue {
public:
    explicit request_queue(std::size_t bound) : bound_(bound) {}

    // False, with the request given back untouched, when the queue is full.
    bool push(Request &request) {
        if (items_.size() >= bound_) return false;
        items_.push_back(std::move(request));
        return true;
    }
    std::optional<Request> pop() {
        if (items_.empty()) return std::nullopt;
        std::optional<Request> first(std::move(items_.front()));
        items_.pop_front();
        return first;
    }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

private:
    std::size_t bound_;
    std::deque<Request> items_;
};

// The next job of a line: a request when one waits, else a due poll.
struct poll_job {
    std::size_t slave;
};
struct idle_until {
    time_ms when;
};
template <typename Request>
using line_job = std::variant<Request, poll_job, idle_until>;

template <typename Request>
line_job<Request> next_job(request_queue<Request> &requests, poll_schedule &polls, time_ms now) {
    if (std::optional<Request> request = requests.pop()) return std::move(*request);
    if (const std::optional<std::size_t> slave = polls.next_due(now)) return poll_job{*slave};
    return idle_until{polls.next_time()};
}

}  // namespace klov::gateway
