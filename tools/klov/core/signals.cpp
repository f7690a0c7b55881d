#include "signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "errors.hpp"
#include "output.hpp"

namespace klov::tool {

namespace {

std::atomic<bool> stop{false};
std::atomic<int> signal_number{0};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets the flag");
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler sets the number");

// The handler tells the core's thread through this pipe: write() is one of
// the few calls a handler may make.
int wake_pipe[2] = {-1, -1};
// Written once by the handler and never read: readable from the first stop
// request on (stop_descriptor).
int stop_pipe[2] = {-1, -1};

// Held by the command's thread whenever a finisher is registered and the
// thread is not parked. Never destroyed, since the core's thread may still
// wait for it while the process exits.
std::mutex &command_lock() {
    static std::mutex *lock = new std::mutex;
    return *lock;
}
std::function<int()> *finisher = nullptr;  // guarded by command_lock
std::atomic<bool> finisher_set{false};

extern "C" void on_stop_signal(int number) {
    const int saved = errno;
    int none = 0;
    // The first signal is the one reported; a second does not change it.
    signal_number.compare_exchange_strong(none, number, std::memory_order_acq_rel);
    stop.store(true, std::memory_order_release);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_pipe[1], &byte, 1);
    [[maybe_unused]] const ssize_t m = ::write(stop_pipe[1], &byte, 1);
    errno = saved;
}

void carry_out_stops() {
    for (;;) {
        char byte = 0;
        const ssize_t n = ::read(wake_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (!finisher_set.load(std::memory_order_acquire)) continue;
        // Granted only while the command's thread is parked in a wait, or
        // never once it has ended its command on its own.
        command_lock().lock();
        if (finisher != nullptr) {
            const int code = finish_output((*finisher)());
            std::_Exit(code);
        }
        command_lock().unlock();
    }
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
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void install_hangup_handler() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGHUP, &action, nullptr);
}

const std::atomic<bool> &stop_flag() { return stop; }

int stop_descriptor() { return stop_pipe[0]; }

int stop_signal() { return signal_number.load(std::memory_order_acquire); }

int exit_code_after_stop(int code) {
    switch (stop_signal()) {
    case SIGINT:
        return EXIT_SIGINT;
    case SIGTERM:
        return EXIT_SIGTERM;
    case SIGHUP:
        return EXIT_SIGHUP;
    default:
        return code;
    }
}

stop_finisher::stop_finisher(std::function<int()> finish) {
    command_lock().lock();
    finisher = new std::function<int()>(std::move(finish));
    finisher_set.store(true, std::memory_order_release);
}

stop_finisher::~stop_finisher() {
    delete finisher;
    finisher = nullptr;
    finisher_set.store(false, std::memory_order_release);
    command_lock().unlock();
}

bool stop_finisher::registered() { return finisher_set.load(std::memory_order_acquire); }

parked_wait::parked_wait() {
    if (finisher_set.load(std::memory_order_acquire)) {
        // A stop that came before the finisher was registered, or while the
        // command was busy outside a wait, was seen by the core's thread when
        // nobody could carry it out, or is waiting for the lock this thread
        // holds: either way it is carried out here, before the wait, rather
        // than left for the wait's whole bound or lost.
        if (stop_requested()) {
            const int code = finish_output((*finisher)());
            std::_Exit(code);
        }
        parked_ = true;
        command_lock().unlock();
    }
}

parked_wait::~parked_wait() {
    if (parked_) command_lock().lock();
}

bool sleep_unless_stopped(std::int32_t ms) {
    if (stop_requested()) return false;
    {
        parked_wait parked;
        ::poll(nullptr, 0, ms);
    }
    return !stop_requested();
}

}  // namespace klov::tool
