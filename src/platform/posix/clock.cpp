#include <ctime>

#include "platform/platform.hpp"

namespace klov::platform {

std::uint32_t tick_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Taken modulo 2^32, like the tick count of other platforms.
    const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

void sleep_ms(std::uint32_t ms) {
    // A relative sleep on the monotonic clock; an interruption by a signal
    // simply ends it early, and the caller polls again.
    const timespec span{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &span, nullptr);
}

wall_time local_time() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    localtime_r(&ts.tv_sec, &parts);
    return {parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ts.tv_nsec / 1000000)};
}

}  // namespace klov::platform
