// What the operating system's back end of the stop requests
// (posix/stop_requests.cpp: signals; windows/stop_requests.cpp: console
// control events) hands to the portable part in signals.cpp.
#pragma once

namespace klov::tool::stop_core {

// Records a stop request and the exit code that a clean stop after it
// gives; the first request's code is kept. Only lock-free atomics, so that a
// signal handler may call it.
void note(int exit_code) noexcept;

// Carries out a recorded stop request on a thread other than the
// command's: when the command has a stop_finisher, waits until its thread
// parks in a wait, runs the finisher and ends the process with its exit
// code. Returns when no finisher is registered.
void carry_out();

}  // namespace klov::tool::stop_core
