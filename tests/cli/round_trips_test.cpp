// klov master --stats: the round trips' least, mean, greatest and 99th
// percentile, the percentile from buckets 1 % wide.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/round_trips.hpp"

namespace klov::tool {
namespace {

// The nearest-rank 99th percentile of sorted values.
std::int64_t exact_p99(const std::vector<std::int64_t> &sorted) {
    const std::size_t rank = (sorted.size() * 99 + 99) / 100;
    return sorted[rank - 1];
}

TEST(RoundTrips, GiveTheExtremesTheMeanAndThePercentileWithinOnePercent) {
    struct Case {
        const char *name;
        std::vector<std::int64_t> values;  // sorted
    };
    std::vector<Case> cases;
    cases.push_back({"one value", {1234}});
    {
        std::vector<std::int64_t> v;
        for (std::int64_t i = 1; i <= 10000; ++i) v.push_back(i);
        cases.push_back({"1 to 10000 us", v});
    }
    {
        // One outlier in a hundred is past the 99th percentile.
        std::vector<std::int64_t> v(99, 100);
        v.push_back(1000000);
        cases.push_back({"one slow exchange in a hundred", v});
    }
    {
        // Two in a hundred are not.
        std::vector<std::int64_t> v(98, 100);
        v.push_back(1000000);
        v.push_back(1000000);
        cases.push_back({"two slow exchanges in a hundred", v});
    }
    {
        std::vector<std::int64_t> v;
        for (std::int64_t i = 0; i < 1000; ++i) v.push_back(3600000000 - 1000 + i);
        cases.push_back({"near the longest timeout", v});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        round_trips trips;
        double sum = 0;
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            // In an order other than sorted.
            const std::int64_t v = c.values[(i * 7919) % c.values.size()];
            trips.add(v);
            sum += static_cast<double>(v);
        }
        EXPECT_EQ(trips.count(), c.values.size());
        EXPECT_EQ(trips.min(), c.values.front());
        EXPECT_EQ(trips.max(), c.values.back());
        EXPECT_NEAR(trips.mean(), sum / static_cast<double>(c.values.size()), 1e-6 * trips.mean());
        const std::int64_t exact = exact_p99(c.values);
        EXPECT_GE(trips.p99(), exact);
        EXPECT_LE(static_cast<double>(trips.p99()), static_cast<double>(exact) * 1.01 + 1);
        EXPECT_LE(trips.p99(), trips.max());
    }
}

TEST(RoundTrips, CountNothingAtFirstAndTakeANegativeTimeAsZero) {
    round_trips trips;
    EXPECT_EQ(trips.count(), 0U);
    EXPECT_EQ(trips.mean(), 0.0);
    trips.add(-5);
    EXPECT_EQ(trips.min(), 0);
    EXPECT_EQ(trips.p99(), 0);
}

}  // namespace
}  // namespace klov::tool
