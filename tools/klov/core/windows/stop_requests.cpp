// Stop requests on Windows: the console's control events, taken with
// SetConsoleCtrlHandler. Windows runs the handler on a thread of its own,
// so the handler records the request and carries the stop out itself while
// the command is parked in a wait; the command's other waits end on the
// stop event.
//
// The exit codes are those of the signals on Linux: Ctrl-C is SIGINT's
// 130; Ctrl-Break, log-off and shutdown, requests from outside to end, are
// SIGTERM's 143; the console window closed, the terminal's hang-up, is
// SIGHUP's 129.
#include <windows.h>

#include "core/errors.hpp"
#include "core/signals.hpp"
#include "core/stop_core.hpp"
#include "stop_event.hpp"

namespace klov::tool {

namespace {

HANDLE stop_set = nullptr;

// Windows ends the process soon after the handler returns from the close,
// log-off and shutdown events: the handler waits for the command to end by
// itself first, as long as Windows allows (5 s for a closed console).
constexpr DWORD LAST_WORDS_MS = 5000;

BOOL WINAPI on_console_event(DWORD kind) {
    int code = 0;
    switch (kind) {
    case CTRL_C_EVENT:
        code = EXIT_SIGINT;
        break;
    case CTRL_BREAK_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        code = EXIT_SIGTERM;
        break;
    case CTRL_CLOSE_EVENT:
        code = EXIT_SIGHUP;
        break;
    default:
        return FALSE;
    }
    stop_core::note(code);
    if (stop_set != nullptr) SetEvent(stop_set);
    stop_core::carry_out();
    if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT) Sleep(LAST_WORDS_MS);
    return TRUE;
}

}  // namespace

void install_stop_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    stop_set = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

// The command sees the flag at its next step, or its wait on the stop event
// ends: the request comes from the command's own threads, never from one
// parked in a wait.
void request_stop(int exit_code) {
    stop_core::note(exit_code);
    if (stop_set != nullptr) SetEvent(stop_set);
}

// The console's close is taken with the other events already.
void install_hangup_handler() {}

HANDLE stop_event() { return stop_set; }

bool sleep_unless_stopped(std::int32_t ms) {
    if (stop_requested()) return false;
    {
        parked_wait parked;
        if (stop_set != nullptr) {
            WaitForSingleObject(stop_set, static_cast<DWORD>(ms));
        } else {
            Sleep(static_cast<DWORD>(ms));
        }
    }
    return !stop_requested();
}

}  // namespace klov::tool
