/*
 * Runs one serial line on a thread of its own: open the device, take the next job from queue and
 * schedule, carry it out, and start over, or reopen after a loss. Other threads come in through
 * submit, stop and metrics, and share the queue, the schedule and the counters with it under one
 * mutex. Calls out, to the output or to a request's outcome, are made with that mutex released. A
 * loss found during an exchange or an idle wait goes through lose, which leaves port_ negative;
 * that is how the loop and the poll see it.
 */
#include "line_worker.hpp"

#include <algorithm>
#include <array>

#include "core/line.hpp"
#include "core/port.hpp"
#include "klov32.h"
#include "line_mode.h"
#include "log.hpp"
#include "tty32.h"

namespace klov::gateway {

namespace {

// How often a lost or absent device is looked for again.
constexpr int REOPEN_EVERY_MS = 1000;
// The longest wait in the kernel during an exchange: the stop deadline is
// looked at this often.
constexpr std::int32_t SLICE_MS = 100;
// The longest idle wait: a stop is told by a wake, this only bounds it.
constexpr time_ms IDLE_WAIT_MAX_MS = 1000;

// Keeps the order of the settings: one index names the same slave in the schedule, the metrics and
// the per-slave vectors.
std::vector<poll_policy> policies_of(const line_spec &settings) {
    std::vector<poll_policy> out;
    for (const slave_spec &s : settings.slaves)
        out.push_back({s.interval_ms, s.offline_after, s.backoff_ms, s.backoff_max_ms});
    return out;
}

}  // namespace

// The initializers read settings_, not the parameter, which is already moved from. Every slave
// starts out in need of an initialize.
line_worker::line_worker(line_spec settings, line_output &output)
    : settings_(std::move(settings)),
      output_(output),
      started_(std::chrono::steady_clock::now()),
      needs_init_(settings_.slaves.size(), true),
      last_answer_(settings_.slaves.size()),
      had_answer_(settings_.slaves.size(), false),
      schedule_(policies_of(settings_), 0),
      queue_(static_cast<std::size_t>(settings_.queue)) {
    tty32::line_mode mode;
    // A mode that does not parse leaves character_bits_ at its default of 10, which serves only
    // the wire time in metrics().
    if (tty32::parse_line_mode(settings_.port.mode, mode)) character_bits_ = tty32::character_bits(mode);
    metrics_.name = settings_.name;
    for (const slave_spec &s : settings_.slaves) {
        slave_metrics m;
        m.name = s.name;
        m.address = s.address;
        metrics_.slaves.push_back(std::move(m));
    }
}

// A deadline of now cuts an exchange in flight at its next look, unless an earlier stop already
// set a deadline, which then stands. The join itself has no limit. Only after it may the context
// and the port go, since the thread uses both.
line_worker::~line_worker() {
    if (thread_.joinable()) {
        stop(std::chrono::steady_clock::now(), "gateway stopping");
        thread_.join();
    }
    klov_line_free(line_);
    if (port_ >= 0) ttyClosePort(port_);
}

void line_worker::start() {
    thread_ = std::thread([this] { run(); });
}

// Milliseconds since construction, on the steady clock; the schedule's times all count from there,
// starting at 0.
time_ms line_worker::now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
}

// Adds up the bytes on the wire in both directions. The counter is atomic because metrics() reads
// it from other threads while an exchange runs.
void KLOV32_CALL line_worker::observe(void *self_, const klov_event *event) {
    auto *self = static_cast<line_worker *>(self_);
    if (event->kind == KLOV_EVENT_SENT) {
        self->wire_bytes_ += static_cast<std::uint64_t>(event->frame_length);
    } else if (event->kind == KLOV_EVENT_RECEIVED && event->frame != nullptr) {
        // A body without its delimiters and doubling: four delimiter bytes
        // and one more for each DLE went on the wire.
        const auto *end = event->frame + event->frame_length;
        // For example, a received body of 10 bytes with one 0x10 in it counts as 10 + 4 + 1 = 15.
        self->wire_bytes_ += static_cast<std::uint64_t>(event->frame_length + 4 + std::count(event->frame, end, 0x10));
    }
}

// Either queues the request or fails it before returning. The checks and the push share one hold
// of the mutex, and stop and lose set their flags under it before the queue is drained, so no
// request can slip in behind the drain and stay unanswered.
void line_worker::submit(pending_request request) {
    std::unique_lock lock(mutex_);
    metrics_.slaves[request.slave()].requests++;
    if (stopping_) {
        // Copied under the lock, then used after it is released: fail runs the requester's code,
        // which must not run with the mutex held.
        const std::string error = stop_error_;
        lock.unlock();
        request.fail(error);
        return;
    }
    if (!open_) {
        lock.unlock();
        request.fail("line lost", settings_.port.device + " is not open; the gateway tries it once a second");
        return;
    }
    // A refused request must still be whole after push, since it is failed just below.
    if (!queue_.push(request)) {
        metrics_.busy++;
        lock.unlock();
        request.fail("line busy", "the queue of line " + settings_.name + " holds its bound of " +
                                      std::to_string(settings_.queue) +
                                      (settings_.queue == 1 ? " request" : " requests"));
        return;
    }
    // Taken after the push, so the maximum includes this request.
    metrics_.queue_max = std::max(metrics_.queue_max, queue_.size());
    // The line's thread may wait in the library's wait while idle.
    klov_line_wake(line_);
    lock.unlock();
    wake_.notify_one();
}

// Only the first call counts: later ones change neither the deadline nor the error. It does not
// wait for the thread; join_until does.
void line_worker::stop(std::chrono::steady_clock::time_point deadline, std::string error) {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        deadline_ = deadline;
        stop_error_ = std::move(error);
        // An exchange in flight is not ended by it: its slice of waiting
        // only returns early.
        if (line_ != nullptr) klov_line_wake(line_);
    }
    wake_.notify_all();
}

// On false the thread is still running and not joined, so destroying the worker then would wait
// for it without limit.
bool line_worker::join_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_until(lock, deadline, [this] { return done_; })) return false;
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return true;
}

void line_worker::assume_online(std::size_t slave) {
    const std::lock_guard lock(mutex_);
    schedule_.assume_online(slave);
}

bool line_worker::online(std::size_t slave) const {
    const std::lock_guard lock(mutex_);
    return schedule_.online(slave);
}

// Open state, queue depth and online flags are filled in here from their sources; metrics_ itself
// is not kept up to date for them.
line_metrics line_worker::metrics() const {
    const std::lock_guard lock(mutex_);
    line_metrics copy = metrics_;
    copy.open = open_;
    copy.queue_depth = queue_.size();
    copy.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // Bytes times bits per character over baud: 960 bytes of 10 bits at 9600 baud make 1 second.
    copy.wire_s = static_cast<double>(wire_bytes_.load()) * character_bits_ / settings_.port.baud;
    for (std::size_t i = 0; i < copy.slaves.size(); ++i) copy.slaves[i].online = schedule_.online(i);
    return copy;
}

// Called on the line's thread with no port open. Sets up the port, the context, the schedule and
// the initialize flags as one step under the lock, so other threads see either no line or a
// complete one.
bool line_worker::open(std::string &problem) {
    int error = 0;
    // Outside the lock, since opening a device may block and submit or metrics would wait with it.
    const std::int32_t id = tool::open_port(settings_.port, problem, error);
    if (id < 0) return false;
    const std::lock_guard lock(mutex_);
    // A fresh line context on each open: every slave is initialized on it
    // anyway, and nothing of the lost port's (a frame half received, a
    // pending wake) carries over. Made and freed under the lock, which
    // the other threads' klov_line_wake holds too.
    klov_line_free(line_);
    line_ = klov_line_new(id);
    if (line_ == nullptr) {
        // port_ does not hold the id yet, so the destructor would not close it.
        ttyClosePort(id);
        throw std::bad_alloc();
    }
    // The observer belongs to the context, so each new one needs it set again.
    klov_line_set_observer(line_, &line_worker::observe, this);
    port_ = id;
    open_ = true;
    schedule_.line_reopened(now());
    // The slaves' sequence numbers must start again with the new context.
    std::fill(needs_init_.begin(), needs_init_.end(), true);
    return true;
}

// Each round either tries to open the device or does one job, and looks at stopping_ first. The
// waits between tries use wake_ with stopping_ as the condition, so a stop ends them early.
void line_worker::run() {
    bool said_absent = false;
    bool was_open = false;
    bool waited_after_loss = false;
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        if (port_ < 0) {
            if (was_open && !waited_after_loss) {
                // The first look a second after the loss, as slave --reopen
                // does: a device path that is going away (a virtual line
                // shutting down, a USB adapter being pulled) may still name
                // the old device for a moment.
                waited_after_loss = true;
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, std::chrono::milliseconds(REOPEN_EVERY_MS), [this] { return stopping_; });
                continue;
            }
            std::string problem;
            if (open(problem)) {
                waited_after_loss = false;
                if (said_absent) say("line " + settings_.name + ": " + settings_.port.device + " is open again");
                // The first open is not a reopen; only those after it count.
                if (was_open) {
                    const std::lock_guard lock(mutex_);
                    metrics_.reopens++;
                }
                said_absent = false;
                was_open = true;
                continue;
            }
            // Said once per absence, not at every try.
            if (!said_absent) {
                say("line " + settings_.name + ": " + problem + "; trying once a second");
                said_absent = true;
            }
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(REOPEN_EVERY_MS), [this] { return stopping_; });
            continue;
        }
        std::unique_lock lock(mutex_);
        // The lock covers only the choice of the job. Holding it through the exchange would block
        // submit and stop for as long as the slave takes.
        line_job<pending_request> job = next_job(queue_, schedule_, now());
        lock.unlock();
        if (auto *idle = std::get_if<idle_until>(&job)) {
            idle_wait(idle->when);
        } else if (auto *request = std::get_if<pending_request>(&job)) {
            serve_request(*request);
        } else {
            poll_slave(std::get<poll_job>(job).slave);
        }
        // A loss was said: the reopen does not say the device is absent.
        if (port_ < 0) said_absent = true;
    }
    std::string error;
    {
        const std::lock_guard lock(mutex_);
        error = stop_error_;
    }
    // stopping_ is set by now, so submit refuses new requests and this drain is the last. done_
    // follows it, so a successful join_until means that every queued request has its outcome.
    answer_all_queued(error, {});
    const std::lock_guard lock(mutex_);
    done_ = true;
    wake_.notify_all();
}

// Until the next poll is due, a request comes (klov_line_wake) or the
// device is lost, which is then told at once rather than at the next poll.
// Bytes that come while no exchange waits for them are stray: dropped.
void line_worker::idle_wait(time_ms until) {
    // A time already past gives 0, and a poll 5000 ms away gives 1000; the loop then asks next_job
    // again.
    const auto wait_ms = static_cast<std::int32_t>(std::clamp<time_ms>(until - now(), 0, IDLE_WAIT_MAX_MS));
    const std::int32_t waiting = klov_line_wait(line_, wait_ms);
    if (waiting < 0) {
        lose(klov_error_text(KLOV_ERR_DEVICE_LOST));
    } else if (waiting > 0) {
        ttyFlushComm(port_, 1);
    }
}

// Empties the queue under the lock and fails the requests after it, so their responders may take
// their time or call back into the worker.
void line_worker::answer_all_queued(const std::string &error, const std::string &reason) {
    std::vector<pending_request> queued;
    {
        const std::lock_guard lock(mutex_);
        while (std::optional<pending_request> r = queue_.pop()) queued.push_back(std::move(*r));
    }
    for (pending_request &r : queued) r.fail(error, reason);
}

// Closes the port and marks the line lost, then tells the slaves' availability and fails the
// queue. A request being served is no longer in the queue; it gets its outcome from serve_request.
void line_worker::lose(const std::string &why) {
    say("line " + settings_.name + ": " + settings_.port.device + ": device lost (" + why +
        "); its slaves are offline, opening it again once a second");
    std::vector<std::size_t> were_online;
    {
        const std::lock_guard lock(mutex_);
        // Noted before line_lost() changes the schedule, so that only slaves that were online are
        // told offline.
        for (std::size_t i = 0; i < settings_.slaves.size(); ++i) {
            if (schedule_.online(i)) were_online.push_back(i);
        }
        schedule_.line_lost();
        open_ = false;
        ttyClosePort(port_);
        // line_ stays until the next open or the destructor: stop may still wake it in the
        // meantime.
        port_ = -1;
    }
    for (const std::size_t i : were_online) tell_availability(i, availability_change::went_offline);
    answer_all_queued("line lost", settings_.port.device + ": " + why);
}

// Sends one initialize or data message and waits for its outcome in slices. False means a lost
// device and nothing else: no answer, a failed send and a cut at the deadline all return true with
// result.ok false, so callers must look at both.
bool line_worker::exchange(bool init, int address, const std::vector<std::uint8_t> &data, int timeout_ms, int retries,
                           exchange_result &result) {
    std::array<std::uint8_t, KLOV_PACKET_MAX> answer{};
    klov_line_get_retries(line_, 1);
    const auto began = std::chrono::steady_clock::now();
    const auto t = static_cast<std::uint32_t>(timeout_ms);
    const std::int32_t sent =
        init ? klov_line_send_init(line_, address, t, retries)
             : klov_line_send_data(line_, address, t, retries, data.data(), static_cast<std::int32_t>(data.size()));
    // Callers pass the same result for the initialize and then the data. Without this, the ok of
    // the initialize would stand for a data exchange that failed.
    result.ok = false;
    bool lost = false;
    if (sent != 1) {
        lost = klov_line_error(line_) == KLOV_ERR_DEVICE_LOST;
        result.error = lost ? "line lost" : "not sent";
        result.reason = klov_error_text(klov_line_error(line_));
    }
    // 1 is an answer and a negative value a failure; otherwise the exchange is still going, and
    // the loop checks the deadline and waits another slice.
    while (sent == 1) {
        std::int32_t length = 0;
        const std::int32_t got =
            klov_line_get_response(line_, answer.data(), &length, static_cast<std::int32_t>(answer.size()));
        if (got == 1) {
            result.ok = true;
            result.answer.assign(answer.begin(), answer.begin() + length);
            break;
        }
        if (got < 0) {
            lost = klov_line_error(line_) == KLOV_ERR_DEVICE_LOST;
            result.error = lost ? "line lost" : "no answer";
            result.reason = klov_error_text(klov_line_error(line_));
            break;
        }
        {
            const std::lock_guard lock(mutex_);
            // A stop alone does not end the exchange, only its deadline does. With slices of 100
            // ms the cancel comes at most about that long after it.
            if (stopping_ && std::chrono::steady_clock::now() >= deadline_) {
                klov_line_cancel(line_);
                result.error = stop_error_;
                result.reason = "the exchange was cut short";
                break;
            }
        }
        if (klov_line_wait(line_, SLICE_MS) < 0) {
            lost = true;
            result.error = "line lost";
            result.reason = klov_error_text(KLOV_ERR_DEVICE_LOST);
            break;
        }
    }
    result.retransmissions = klov_line_get_retries(line_, 0);
    result.elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    result.at = std::chrono::system_clock::now();
    // Last, when result is complete, because lose closes the port and uses the reason.
    if (lost) lose(result.reason);
    return !lost;
}

// On false, result holds the failed initialize and takes the place of the data exchange, which is
// not tried. The flag is cleared only by an answer, so the next job for this slave tries the
// initialize again.
bool line_worker::ensure_initialized(std::size_t slave, int timeout_ms, int retries, exchange_result &result) {
    if (!needs_init_[slave]) return true;
    if (!exchange(true, settings_.slaves[slave].address, {}, timeout_ms, retries, result)) return false;
    if (!result.ok) {
        // Only this reason is replaced, to tell it from unanswered data; the other errors keep the
        // library's text.
        if (result.error == "no answer") result.reason = "the slave did not answer its initialize";
        return false;
    }
    needs_init_[slave] = false;
    return true;
}

// Called once per poll or request, so an initialize and the data after it count as one exchange.
// Each adds either to answers or to one failure, keyed by the short error text and not by the
// reason.
void line_worker::count(std::size_t slave, const exchange_result &result, bool request) {
    const std::lock_guard lock(mutex_);
    slave_metrics &m = metrics_.slaves[slave];
    (void)request;
    m.exchanges++;
    m.retransmissions += static_cast<std::uint64_t>(result.retransmissions);
    if (result.ok) {
        m.answers++;
        m.answer_ms.add(result.elapsed_ms);
    } else {
        m.failures[result.error]++;
    }
}

// Called without the mutex, since the output may ask back through online() or metrics(), which
// lock it.
void line_worker::tell_availability(std::size_t slave, availability_change change) {
    if (change == availability_change::none) return;
    // The first answer after the slave was offline counts as a change, so
    // that "answers: change" publishes it.
    if (change == availability_change::went_offline) had_answer_[slave] = false;
    output_.availability(settings_, settings_.slaves[slave], change == availability_change::came_online);
}

// Initializes if needed, polls, and passes the outcome to the schedule, which decides whether the
// slave's availability changes. On success the availability is told before the answer.
void line_worker::poll_slave(std::size_t slave) {
    const slave_spec &s = settings_.slaves[slave];
    exchange_result result;
    if (ensure_initialized(slave, s.timeout_ms, s.retries, result)) {
        exchange(false, s.address, s.poll, s.timeout_ms, s.retries, result);
    }
    count(slave, result, false);
    if (port_ < 0) return;  // lost: the slaves are offline already
    availability_change change = availability_change::none;
    {
        const std::lock_guard lock(mutex_);
        change = result.ok ? schedule_.answered(slave, now()) : schedule_.failed(slave, now());
    }
    if (!result.ok) {
        // A slave that failed may have restarted: it is initialized again
        // before its next poll.
        needs_init_[slave] = true;
        tell_availability(slave, change);
        return;
    }
    tell_availability(slave, change);
    // An answer equal to the last counts as unchanged, but the same bytes after an offline spell
    // count as changed, because tell_availability cleared had_answer_.
    const bool changed = !had_answer_[slave] || last_answer_[slave] != result.answer;
    had_answer_[slave] = true;
    last_answer_[slave] = result.answer;
    output_.answer(settings_, s, result, changed);
}

// Timeout and retries come from the request where it gives them, otherwise from the slave, and
// hold for a needed initialize too. The answer goes to the requester only: last_answer_ stays as
// it was, so it does not affect whether the next poll counts as changed.
void line_worker::serve_request(pending_request &request) {
    const std::size_t slave = request.slave();
    const slave_spec &s = settings_.slaves[slave];
    const int timeout = request.settings().timeout_ms.value_or(s.timeout_ms);
    const int retries = request.settings().retries.value_or(s.retries);
    exchange_result result;
    if (ensure_initialized(slave, timeout, retries, result)) {
        exchange(false, s.address, request.settings().data, timeout, retries, result);
    }
    count(slave, result, true);
    // An answer to a request can bring a slave online, but a failed request is not reported to the
    // schedule; only failed polls are.
    if (result.ok) {
        availability_change change = availability_change::none;
        {
            const std::lock_guard lock(mutex_);
            change = schedule_.request_answered(slave, now());
        }
        tell_availability(slave, change);
    }
    // Reached on every path, a lost line included, so a request taken from the queue gets its one
    // outcome here.
    request.finish(result);
}

}  // namespace klov::gateway
