// SIGINT and SIGTERM (on Windows Ctrl-C, Ctrl-Break and the console's
// close) as a request to stop: the long-running commands look at
// the flag and finish in order (print their counts, remove their links)
// instead of dying mid-line.
//
// A wait in poll() of the command's own (the virtual line's relay, a sleep)
// ends early with EINTR when a signal arrives. A wait inside the port layer
// does not: tty32 resumes an interrupted wait for the rest of its time. A
// command that waits there registers how it ends (stop_finisher) and marks
// each such wait (parked_wait); a stop request that comes while it is
// parked in one is then carried out at once by a thread of the core that
// runs the command's ending and exits. Outside a parked wait the command
// itself sees the flag when its current step ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace klov::tool {

// Installs the handlers and starts the thread that carries out a stop
// request during a parked wait. Called once, before the command opens
// anything it must close in order.
void install_stop_handlers();

// Also takes SIGHUP (the terminal closed) as a request to stop, for the
// commands that hold something to clean up, such as the line's links.
void install_hangup_handler();

// A stop request of the tool's own, carried out as a signal's is, that ends
// the command with exit_code: a long-running command whose standard output
// fails ends in order instead of running on with its results lost. Safe from
// any thread of the command.
void request_stop(int exit_code);

// Set by the handlers; lock-free, so the handlers may set it.
const std::atomic<bool> &stop_flag();

inline bool stop_requested() { return stop_flag().load(std::memory_order_acquire); }

#ifndef _WIN32
// A descriptor that becomes readable when a stop is requested and stays so,
// for a wait in poll() beside the descriptors it waits for: a stop that
// comes just before the wait begins ends it too. -1 before
// install_stop_handlers.
int stop_descriptor();
#endif

// The exit code after a clean stop: EXIT_SIGINT, EXIT_SIGTERM or
// EXIT_SIGHUP for the signal that asked for it (on Windows: Ctrl-C gives
// EXIT_SIGINT, Ctrl-Break, log-off and shutdown EXIT_SIGTERM, the console
// window closed EXIT_SIGHUP), or code when no request came.
int exit_code_after_stop(int code);

// While one exists, a stop request during a parked_wait of the thread that
// made it runs finish on the core's thread, checks the output and ends the
// process with finish's exit code. finish sees the command's state as the
// command left it when it parked: the command does nothing else meanwhile.
// One at a time, made and destroyed by the command's thread.
class stop_finisher {
public:
    explicit stop_finisher(std::function<int()> finish);
    ~stop_finisher();
    stop_finisher(const stop_finisher &) = delete;
    stop_finisher &operator=(const stop_finisher &) = delete;

    // Whether the command's thread has one now; asked by that thread.
    static bool registered();
};

// While one exists, a stop request also runs wake, on the core's thread,
// before anything else is done for it: wake makes a call that blocks in
// the library on the command's thread return at once (klov_line_wake), so
// that the command sees the stop and ends in order. A stop already
// requested when it is made runs wake at once. Made and destroyed by the
// command's thread; wake must stay valid while it exists.
class stop_waker {
public:
    explicit stop_waker(std::function<void()> wake);
    ~stop_waker();
    stop_waker(const stop_waker &) = delete;
    stop_waker &operator=(const stop_waker &) = delete;
};

// Marks a wait during which a stop request may end the command (see
// stop_finisher). A stop already requested when the wait begins ends the
// command there. Without a stop_finisher it changes nothing.
class parked_wait {
public:
    parked_wait();
    ~parked_wait();
    parked_wait(const parked_wait &) = delete;
    parked_wait &operator=(const parked_wait &) = delete;

private:
    bool parked_ = false;
};

// Sleeps for ms milliseconds in the kernel as a parked wait; false when a
// stop was requested before or during it.
bool sleep_unless_stopped(std::int32_t ms);

}  // namespace klov::tool
