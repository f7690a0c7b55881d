/*
 * Turns SIGINT and SIGTERM into a flag that the commands poll, so that they end in their own time.
 */
#include "stop_signal.hpp"

#include <csignal>

namespace klov::tool {

namespace {

std::atomic<bool> stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets the flag");

extern "C" void on_stop_signal(int) { stop.store(true, std::memory_order_release); }

}  // namespace

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, a blocking open or wait can return early with EINTR and the flag is
    // noticed promptly.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

const std::atomic<bool> &stop_flag() { return stop; }

}  // namespace klov::tool
