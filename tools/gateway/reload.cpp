/*
 * Hands SIGHUP to the main loop through a pipe: the handler writes a byte, poll sees the read end,
 * and take_reload_request empties it, so several signals between two looks count as one request.
 */
#include "reload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace klov::gateway {

namespace {

int reload_pipe[2] = {-1, -1};

extern "C" void on_hangup(int) {
    const int saved = errno;
    const char byte = 1;
    // A full pipe makes this write fail, which loses nothing: bytes are already pending.
    [[maybe_unused]] const ssize_t n = ::write(reload_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

int install_reload_handler() {
    if (reload_pipe[0] >= 0) return reload_pipe[0];
    if (::pipe2(reload_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    struct sigaction action {};
    action.sa_handler = on_hangup;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
    return reload_pipe[0];
}

bool take_reload_request() {
    bool any = false;
    char buffer[64];
    while (::read(reload_pipe[0], buffer, sizeof buffer) > 0) any = true;
    return any;
}

}  // namespace klov::gateway
