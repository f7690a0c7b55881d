// SIGINT and SIGTERM as a request to stop: the long-running commands look at
// the flag and finish in order (print their counts, remove their links)
// instead of dying mid-line.
#pragma once

#include <atomic>

namespace klov::tool {

// Installs the handlers. Blocking calls such as poll() return early with
// EINTR when a signal arrives, since the handlers do not restart them.
void install_stop_handlers();

// Also takes SIGHUP (the terminal closed) as a request to stop, for the
// commands that hold something to clean up, such as the line's links.
void install_hangup_handler();

// Set by the handlers; lock-free, so the handlers may set it.
const std::atomic<bool> &stop_flag();

inline bool stop_requested() { return stop_flag().load(std::memory_order_acquire); }

// The signal that asked for the stop (SIGINT, SIGTERM or SIGHUP), 0 before
// one came.
int stop_signal();

// The exit code after a clean stop: EXIT_SIGINT, EXIT_SIGTERM or
// EXIT_SIGHUP for the signal that asked for it, or code when no signal came.
int exit_code_after_stop(int code);

}  // namespace klov::tool
