// The round trips of a run's answered exchanges (klov master --stats).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace klov::tool {

// The round trips of the answered exchanges, for --stats: their least,
// mean, greatest and 99th percentile, in bounded memory however long a
// poller runs. The percentile comes from buckets 1 % wide, so it is within
// 1 % of the exact value (and never above the greatest).
class round_trips {
public:
    void add(std::int64_t us) {
        if (us < 0) us = 0;
        min_ = count_ == 0 ? us : std::min(min_, us);
        max_ = std::max(max_, us);
        sum_ += static_cast<double>(us);
        ++count_;
        ++buckets_[bucket(us)];
    }
    std::uint64_t count() const { return count_; }
    std::int64_t min() const { return min_; }
    std::int64_t max() const { return max_; }
    double mean() const { return count_ == 0 ? 0.0 : sum_ / static_cast<double>(count_); }
    // The least value that at least 99 % of the round trips do not exceed,
    // as the upper edge of its bucket.
    std::int64_t p99() const {
        const std::uint64_t rank = (count_ * 99 + 99) / 100;
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < buckets_.size(); ++i) {
            seen += buckets_[i];
            if (seen >= rank) return std::min(max_, upper_edge(i));
        }
        return max_;
    }

private:
    // Bucket 0 holds 0 and 1 us; bucket i above it (1.01^(i-1), 1.01^i].
    static constexpr double GROWTH = 1.01;
    static constexpr std::size_t BUCKETS = 2400;  // past 3600 s, the longest --timeout
    static std::size_t bucket(std::int64_t us) {
        if (us <= 1) return 0;
        const auto i = static_cast<std::size_t>(std::ceil(std::log(static_cast<double>(us)) / std::log(GROWTH)));
        return std::min(i, BUCKETS - 1);
    }
    static std::int64_t upper_edge(std::size_t i) {
        return static_cast<std::int64_t>(std::floor(std::pow(GROWTH, static_cast<double>(i)) + 1e-6));
    }

    std::array<std::uint64_t, BUCKETS> buckets_{};
    std::uint64_t count_ = 0;
    std::int64_t min_ = 0;
    std::int64_t max_ = 0;
    double sum_ = 0;
};

}  // namespace klov::tool
