// One serial line of the gateway, on a thread of its own: it opens the
// device (and opens it again once a second after a loss), initializes each
// slave, and runs the line's schedule through the library's line context.
// Requests come from the broker's thread; every request gets exactly one
// outcome.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "klov32.h"
#include "messages.hpp"
#include "metrics.hpp"
#include "request.hpp"
#include "schedule.hpp"

namespace klov::gateway {

// What a line tells the gateway, from the line's thread.
class line_output {
public:
    virtual ~line_output() = default;
    virtual void availability(const line_spec &line, const slave_spec &slave, bool online) = 0;
    // changed: the payload differs from the slave's answer before.
    virtual void answer(const line_spec &line, const slave_spec &slave, const exchange_result &result,
                        bool changed) = 0;
};

class line_worker {
public:
    line_worker(line_spec settings, line_output &output);
    ~line_worker();
    line_worker(const line_worker &) = delete;
    line_worker &operator=(const line_worker &) = delete;

    void start();

    // Queues the request, or gives its outcome at once: "line busy" when
    // the queue is full, "line lost" while the device is away, or the stop
    // reason once the line stops.
    void submit(pending_request request);

    // Asks the thread to end after the exchange in flight; one still going
    // at deadline is cancelled. Queued requests are answered with error.
    void stop(std::chrono::steady_clock::time_point deadline, std::string error);
    // True when the thread ended by deadline (then it is joined).
    bool join_until(std::chrono::steady_clock::time_point deadline);

    const line_spec &settings() const { return settings_; }
    // See poll_schedule::assume_online; before start.
    void assume_online(std::size_t slave);
    bool online(std::size_t slave) const;
    line_metrics metrics() const;

private:
    void run();
    // Opens the device; false with why in problem when it cannot.
    bool open(std::string &problem);
    void lose(const std::string &why);
    void idle_wait(time_ms until);
    void poll_slave(std::size_t slave);
    void serve_request(pending_request &request);
    // Initializes the slave when its sequence numbers need a reset; false
    // when it did not answer (then result says why).
    bool ensure_initialized(std::size_t slave, int timeout_ms, int retries, exchange_result &result);
    // One exchange through the library; false when the device was lost
    // during it.
    bool exchange(bool init, int address, const std::vector<std::uint8_t> &data, int timeout_ms, int retries,
                  exchange_result &result);
    void count(std::size_t slave, const exchange_result &result, bool request);
    void tell_availability(std::size_t slave, availability_change change);
    void answer_all_queued(const std::string &error, const std::string &reason);
    time_ms now() const;

    static void KLOV32_CALL observe(void *self, const klov_event *event);

    line_spec settings_;
    line_output &output_;
    std::chrono::steady_clock::time_point started_;
    std::int32_t port_ = -1;
    // Made anew at each open of the device (guarded by mutex_).
    klov_line *line_ = nullptr;
    int character_bits_ = 10;
    std::thread thread_;
    std::vector<bool> needs_init_;
    std::vector<std::vector<std::uint8_t>> last_answer_;
    std::vector<bool> had_answer_;
    std::atomic<std::uint64_t> wire_bytes_{0};

    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    bool stopping_ = false;
    bool done_ = false;
    std::string stop_error_;
    std::chrono::steady_clock::time_point deadline_;
    bool open_ = false;
    poll_schedule schedule_;
    request_queue<pending_request> queue_;
    line_metrics metrics_;
};

}  // namespace klov::gateway
