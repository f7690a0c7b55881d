#include <windows.h>

#include "platform/platform.hpp"

namespace klov::platform {

// GetTickCount wraps every 2^32 ms (about 49.7 days); the response timer's
// arithmetic is modulo 2^32 and needs nothing wider.
std::uint32_t tick_ms() { return static_cast<std::uint32_t>(GetTickCount()); }

wall_time local_time() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return {now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

}  // namespace klov::platform
