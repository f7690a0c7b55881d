#include <windows.h>

#include "platform/platform.hpp"

namespace klov::platform {

// GetTickCount wraps every 2^32 ms (about 49.7 days); the response timer's
// arithmetic is modulo 2^32 and needs nothing wider.
std::uint32_t tick_ms() { return static_cast<std::uint32_t>(GetTickCount()); }

// Not in every MinGW header yet; the value is the system's.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

void sleep_ms(std::uint32_t ms) {
    // Sleep(ms) lasts at least a whole scheduler tick (up to 15.6 ms) unless
    // some program has raised the timer resolution; a high-resolution
    // waitable timer (Windows 10 1803 and later) sleeps about ms without
    // changing anything for the rest of the system. Where it is missing,
    // Sleep.
    const HANDLE timer =
        CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (timer == nullptr) {
        Sleep(ms);
        return;
    }
    LARGE_INTEGER due{};
    due.QuadPart = -10000LL * static_cast<LONGLONG>(ms);  // relative, in 100 ns units
    if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != 0) {
        WaitForSingleObject(timer, ms + 1000);
    } else {
        Sleep(ms);
    }
    CloseHandle(timer);
}

wall_time local_time() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return {now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

}  // namespace klov::platform
