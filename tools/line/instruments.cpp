/*
 * Counts each delivery in a one-microsecond bucket and works out percentiles only when asked, with
 * relaxed atomic counters as the state the two sides share. A separate helper reads a thread's CPU
 * clock.
 */
#include "instruments.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cmath>

namespace klov::line {

void lateness_histogram::delivered(const held &byte, std::int64_t delivered_ns) {
    // A byte ahead of its due time counts as 0; the division truncates, so 1999 ns gives 1.
    const std::int64_t late_us = std::max<std::int64_t>(delivered_ns - byte.due_ns, 0) / 1000;
    const auto bucket = static_cast<std::size_t>(std::min<std::int64_t>(late_us, BUCKETS - 1));
    counts_[bucket].fetch_add(1, std::memory_order_relaxed);
}

lateness_figures lateness_histogram::figures() const {
    // Ranks and total both come from this copy, so they agree while deliveries go on counting.
    std::array<std::uint64_t, BUCKETS> counts{};
    lateness_figures f;
    for (std::size_t i = 0; i < BUCKETS; ++i) {
        counts[i] = counts_[i].load(std::memory_order_relaxed);
        f.bytes += counts[i];
    }
    const auto percentile = [&](double q) {
        // For 150 bytes, q = 0.99 gives rank 149, 148.5 rounded up.
        const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(f.bytes)));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < BUCKETS; ++i) {
            seen += counts[i];
            if (seen >= std::max<std::uint64_t>(rank, 1)) return static_cast<double>(i);
        }
        return static_cast<double>(BUCKETS - 1);
    };
    if (f.bytes > 0) {
        f.median_us = percentile(0.5);
        f.p99_us = percentile(0.99);
    }
    return f;
}

void lateness_histogram::reset() {
    for (auto &bucket : counts_) bucket.store(0, std::memory_order_relaxed);
}

std::int64_t thread_cpu_ns(std::thread &thread) {
    // A thread that is not joinable has no valid handle to query.
    if (!thread.joinable()) return 0;
    clockid_t clock{};
    timespec used{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &used) != 0) return 0;
    return static_cast<std::int64_t>(used.tv_sec) * 1'000'000'000 + used.tv_nsec;
}

}  // namespace klov::line
