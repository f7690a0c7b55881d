#include "capture_pump.hpp"

namespace klov::monitor {

capture_pump::capture_pump(consumer write, drop_notice on_drop, std::size_t max_bytes)
    : write_(std::move(write)), on_drop_(std::move(on_drop)), max_bytes_(max_bytes) {
    thread_ = std::thread([this] { serve(); });
}

capture_pump::~capture_pump() { finish(clock::now()); }

void capture_pump::enqueue(pumped_run r) {
    bool notify = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (finishing_) return;
        // An idle mark takes no room: it only lets the consumer see time pass.
        if (!r.idle && queued_bytes_ + r.bytes.size() > max_bytes_) {
            ++dropped_runs_;
            dropped_bytes_ += r.bytes.size();
            notify = dropped_runs_ == 1;
            if (notify) drop_told_ = false;
        } else {
            queued_bytes_ += r.bytes.size();
            queue_.push_back(std::move(r));
            notify = waiting_;
        }
    }
    if (notify) wake_.notify_one();
}

void capture_pump::push(clock::time_point t, std::size_t source, std::span<const std::uint8_t> bytes, bool lost) {
    if (bytes.empty()) return;
    enqueue(pumped_run{t, source, lost, false, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

void capture_pump::idle(clock::time_point t) { enqueue(pumped_run{t, 0, false, true, {}}); }

void capture_pump::serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [this] { return finishing_ || !queue_.empty() || !drop_told_; };
    for (;;) {
        if (!ready()) {
            // Only this wait is woken by a push.
            waiting_ = true;
            const bool woken = tick_ ? wake_.wait_until(lock, *tick_, ready) : (wake_.wait(lock, ready), true);
            waiting_ = false;
            if (!woken) {
                // Nothing came before the consumer's time: it sees time pass.
                tick_.reset();
                lock.unlock();
                write_(pumped_run{clock::now(), 0, false, true, {}});
                lock.lock();
                continue;
            }
            // While a line is busy its runs come one after another, a byte
            // at a time on a paced line: they are gathered for GATHER, so
            // that the producer wakes this thread once for many of them.
            wake_.wait_for(lock, GATHER, [this] { return finishing_ || !drop_told_; });
        }
        if (!drop_told_) {
            drop_told_ = true;
            lock.unlock();
            if (on_drop_) on_drop_();
            lock.lock();
            continue;
        }
        if (queue_.empty()) return;  // finishing, and all is written
        if (finishing_ && clock::now() >= deadline_) {
            // What the consumer could not take before the deadline is lost.
            for (const pumped_run &r : queue_) {
                if (r.idle) continue;
                ++dropped_runs_;
                dropped_bytes_ += r.bytes.size();
            }
            queue_.clear();
            queued_bytes_ = 0;
            return;
        }
        pumped_run r = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= r.bytes.size();
        lock.unlock();
        write_(r);
        lock.lock();
    }
}

void capture_pump::finish(clock::time_point deadline) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!finishing_) {
            finishing_ = true;
            deadline_ = deadline;
        }
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void capture_pump::tick_at(clock::time_point t) {
    const std::lock_guard<std::mutex> lock(mutex_);
    tick_ = t;
}

bool capture_pump::keep_waiting() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return !finishing_ || clock::now() < deadline_;
}

std::uint64_t capture_pump::dropped_runs() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return dropped_runs_;
}

std::uint64_t capture_pump::dropped_bytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return dropped_bytes_;
}

}  // namespace klov::monitor
