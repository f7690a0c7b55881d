// Stop requests on POSIX systems: SIGINT, SIGTERM and SIGHUP. The handler
// records the request and wakes a thread of the core through a pipe, since
// write() is one of the few calls a handler may make; that thread carries
// the stop out while the command is parked in a wait.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "core/signals.hpp"
#include "core/stop_core.hpp"

namespace klov::tool {

namespace {

int wake_pipe[2] = {-1, -1};
// Written once by the handler and never read: readable from the first stop
// request on (stop_descriptor).
int stop_pipe[2] = {-1, -1};

void note_and_wake(int exit_code) {
    const int saved = errno;
    stop_core::note(exit_code);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_pipe[1], &byte, 1);
    [[maybe_unused]] const ssize_t m = ::write(stop_pipe[1], &byte, 1);
    errno = saved;
}

// 128 plus the signal number, as shells report a program that the signal
// ended.
extern "C" void on_stop_signal(int number) { note_and_wake(128 + number); }

void carry_out_stops() {
    for (;;) {
        char byte = 0;
        const ssize_t n = ::read(wake_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        stop_core::carry_out();
    }
}

void take(int number) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(number, &action, nullptr);
}

}  // namespace

void install_stop_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    // Both ends non-blocking: a full pipe (many signals) never holds the
    // handler, and nobody reads this one.
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) stop_pipe[0] = stop_pipe[1] = -1;
    if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        // The reading end blocks; only the handler's write must never wait.
        ::fcntl(wake_pipe[0], F_SETFL, 0);
        // The core's thread takes no signals, so that they interrupt the
        // command's own waits.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGHUP);
        sigset_t before;
        pthread_sigmask(SIG_BLOCK, &stops, &before);
        std::thread(carry_out_stops).detach();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    take(SIGINT);
    take(SIGTERM);
}

void install_hangup_handler() { take(SIGHUP); }

void request_stop(int exit_code) { note_and_wake(exit_code); }

int stop_descriptor() { return stop_pipe[0]; }

bool sleep_unless_stopped(std::int32_t ms) {
    if (stop_requested()) return false;
    {
        parked_wait parked;
        ::poll(nullptr, 0, ms);
    }
    return !stop_requested();
}

}  // namespace klov::tool
