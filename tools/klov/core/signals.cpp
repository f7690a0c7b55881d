#include "signals.hpp"

#include <csignal>

#include "errors.hpp"

namespace klov::tool {

namespace {

std::atomic<bool> stop{false};
std::atomic<int> signal_number{0};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets the flag");
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler sets the number");

extern "C" void on_stop_signal(int number) {
    int none = 0;
    // The first signal is the one reported; a second does not change it.
    signal_number.compare_exchange_strong(none, number, std::memory_order_acq_rel);
    stop.store(true, std::memory_order_release);
}

}  // namespace

void install_stop_handlers() {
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

}  // namespace klov::tool
