/*
 * Lets a wait be ended early through a manual-reset Windows event: once set it stays set until
 * wake_reset, so a wake that comes before wait_ready still ends that wait.
 */
#include <windows.h>

#include "platform/platform.hpp"

namespace klov::platform {

bool wake_open(wake_handle &wake) {
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        return false;
    }
    wake.wait = reinterpret_cast<os_handle>(event);
    // One event serves both ends, so wake_close closes it once.
    wake.signal = wake.wait;
    return true;
}

void wake_set(os_handle signal) { SetEvent(reinterpret_cast<HANDLE>(signal)); }

void wake_reset(os_handle wait) { ResetEvent(reinterpret_cast<HANDLE>(wait)); }

void wake_close(wake_handle &wake) {
    if (wake.wait != NO_HANDLE) {
        CloseHandle(reinterpret_cast<HANDLE>(wake.wait));
    }
    wake = wake_handle{};
}

std::int32_t wait_ready(os_handle handle, os_handle wake, std::int32_t timeout_ms) {
    const HANDLE handles[2] = {reinterpret_cast<HANDLE>(handle), reinterpret_cast<HANDLE>(wake)};
    const DWORD count = wake == NO_HANDLE ? 1 : 2;
    // A negative timeout polls without blocking; cast unchanged, -1 would be INFINITE.
    const DWORD waited =
        WaitForMultipleObjects(count, handles, FALSE, timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms));
    // The lowest signalled index wins: with both set the result is 1, and the wake stays set.
    if (waited == WAIT_OBJECT_0) {
        return 1;
    }
    if (waited == WAIT_OBJECT_0 + 1) {
        return 2;
    }
    return waited == WAIT_TIMEOUT ? 0 : -1;
}

}  // namespace klov::platform
