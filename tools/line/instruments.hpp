// Instruments for tests and benchmarks of the relay, outside its byte path:
// the relay calls a delivery observer only when one is set.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "transmitter.hpp"

namespace klov::line {

// Sees each byte a paced relay handed on, with its times, and when the
// write that handed it on was done. Called on the relay's thread.
class delivery_observer {
public:
    virtual ~delivery_observer() = default;
    virtual void delivered(const held &byte, std::int64_t delivered_ns) = 0;
};

// How late a paced line handed bytes on, against the time each was due
// (its last bit on the wire plus any delay fault).
struct lateness_figures {
    std::uint64_t bytes = 0;
    double median_us = 0;
    double p99_us = 0;
};

// A histogram of the lateness of every byte handed on since it was attached
// or last reset, in whole microseconds, 1000 standing for a millisecond or
// more. figures() and reset() may be called from any thread.
class lateness_histogram : public delivery_observer {
public:
    void delivered(const held &byte, std::int64_t delivered_ns) override;
    lateness_figures figures() const;
    void reset();

private:
    static constexpr std::size_t BUCKETS = 1001;
    std::array<std::atomic<std::uint64_t>, BUCKETS> counts_{};
};

// The CPU time a thread has used so far, 0 for one that does not run.
std::int64_t thread_cpu_ns(std::thread &thread);

}  // namespace klov::line
