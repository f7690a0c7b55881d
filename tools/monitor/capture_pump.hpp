// A bounded queue between a line and what records its traffic (a pcap or a
// text capture, the printed watch), with a thread of its own that writes
// the records, so that the line never waits for a reader: a FIFO whose
// reader pauses, a slow disk, a stalled terminal.
//
// The producer (the relay's tap, the bridge's readers) puts each run in
// the queue and goes on at once. While the queue holds MAX_BYTES of runs,
// further runs are dropped and counted; the pump says so once, on its own
// thread, when it happens. The consumer is called on the pump's thread, one
// entry at a time, in the order of push().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace klov::monitor {

struct pumped_run {
    std::chrono::steady_clock::time_point time;
    std::size_t source = 0;
    bool lost = false;
    // An idle mark (the line was quiet at `time`) carries no bytes.
    bool idle = false;
    std::vector<std::uint8_t> bytes;
};

class capture_pump {
public:
    using clock = std::chrono::steady_clock;
    using consumer = std::function<void(const pumped_run &)>;
    // Called on the pump's thread when the first run is dropped.
    using drop_notice = std::function<void()>;

    // Several seconds of a busy unpaced line, minutes of a paced one.
    static constexpr std::size_t MAX_BYTES = std::size_t{8} << 20;
    // How long the pump gathers runs after the first one wakes it.
    static constexpr std::chrono::milliseconds GATHER{2};

    explicit capture_pump(consumer write, drop_notice on_drop = {}, std::size_t max_bytes = MAX_BYTES);
    ~capture_pump();
    capture_pump(const capture_pump &) = delete;
    capture_pump &operator=(const capture_pump &) = delete;

    // Queues a run (or an idle mark); never waits for the consumer.
    void push(clock::time_point t, std::size_t source, std::span<const std::uint8_t> bytes, bool lost = false);
    void idle(clock::time_point t);

    // Lets the consumer work through the queue until `deadline`, drops what
    // is left then (counted) and ends the thread. Later pushes are ignored.
    void finish(clock::time_point deadline);

    // For a consumer that waits on a file: false once it should give up,
    // which is past the finish's deadline.
    bool keep_waiting() const;

    // For a consumer that holds something back (a pcap record still being
    // joined): if nothing comes before t, it gets an idle mark timed then.
    // A later call replaces the time.
    void tick_at(clock::time_point t);

    std::uint64_t dropped_runs() const;
    std::uint64_t dropped_bytes() const;

private:
    void serve();
    void enqueue(pumped_run r);

    consumer write_;
    drop_notice on_drop_;
    std::size_t max_bytes_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<pumped_run> queue_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t dropped_runs_ = 0;
    std::uint64_t dropped_bytes_ = 0;
    bool drop_told_ = true;  // nothing dropped yet: nothing to tell
    bool finishing_ = false;
    bool waiting_ = false;  // the pump waits for a push
    clock::time_point deadline_{};
    std::optional<clock::time_point> tick_;
    std::thread thread_;
};

}  // namespace klov::monitor
