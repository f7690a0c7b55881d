// The times on a role's result lines (the master's exchanges, the slave's
// deliveries): counted on the same clock as the role's trace, so that a
// result and the frames it came from read alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "format.hpp"

namespace klov::tool {

class result_time {
public:
    using clock = std::chrono::steady_clock;

    // Time 0 is start. With shown (--time given) the text lines carry the
    // time in front; with wall it reads as the wall clock.
    result_time(clock::time_point start, bool wall, bool shown);

    // Microseconds from time 0 to at.
    std::int64_t us(clock::time_point at) const;
    // The time column and its gap in front of a text line, or nothing when
    // --time was not given.
    std::string prefix(std::int64_t time_us) const;
    // "time_us" and, with wall, "time" (ISO 8601) on a JSON object.
    void add_to(nlohmann::json &object, std::int64_t time_us) const;

private:
    clock::time_point start_;
    monitor::time_style style_;
    bool shown_;
};

}  // namespace klov::tool
