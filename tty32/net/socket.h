// The few socket calls a network line needs, one file per platform
// (posix/socket.cpp, windows/socket.cpp). Results: a value >= 0 is success;
// a negative value is a negated errno value, as in the back-end interface.
// Every call either returns at once or waits in the kernel with a bound.
#ifndef TTY32_NET_SOCKET_H
#define TTY32_NET_SOCKET_H

#include "address.h"

#include <cstdint>

namespace tty32::net {

// A connected socket, or NO_SOCKET.
using socket_handle = std::intptr_t;
constexpr socket_handle NO_SOCKET = -1;

// Resolves the host and connects to the first of its addresses that answers,
// all within address.connect_ms. The socket is non-blocking and sends small
// writes at once (no Nagle delay). On failure *error is ECONNREFUSED,
// EHOSTUNREACH, ENXIO for a host name that has no address, EAGAIN when no
// name server answered for it, ETIMEDOUT,
// EINTR when a signal interrupted the wait (so that a program can stop at
// once), or the system's own errno value, and NO_SOCKET is returned.
socket_handle connect_line(const line_address &address, int *error);

// Takes up to size received bytes without waiting: their number, 0 when none
// wait, -EIO when the other end has closed the connection, or -errno.
std::int32_t receive_some(socket_handle socket, std::uint8_t *into, std::int32_t size);

// Hands up to size bytes to the kernel without waiting: the number taken
// (0 when it has no room), or -errno.
std::int32_t send_some(socket_handle socket, const std::uint8_t *data, std::int32_t size);

constexpr int WAIT_READABLE = 1;
constexpr int WAIT_WRITABLE = 2;
// A result only: the wake handle became ready.
constexpr int WAIT_WOKEN = 4;

// Waits up to timeout_ms (negative: without limit) until the socket is
// ready for one of the events: the ready events, 0 when the time passed, or
// -errno. A closed or failed connection counts as readable, so that the next
// receive_some() reports it. A signal that interrupts the wait restarts it,
// or with until_signal ends it with -EINTR where the system tells of signals.
// wake, unless -1, is a caller's handle that ends the wait with WAIT_WOKEN
// when it is ready (a readable descriptor on POSIX; on Windows an event,
// looked at every WAKE_SLICE_MS, as select() cannot wait for one).
int wait_socket(socket_handle socket, int events, std::int32_t timeout_ms, bool until_signal = false,
                std::intptr_t wake = -1);

// What an event loop waits on for the socket to turn readable: the socket
// itself where poll() takes it, or -ENOTSUP (Windows, whose sockets are no
// waitable handles).
std::intptr_t waitable(socket_handle socket);

void close_socket(socket_handle socket);

}  // namespace tty32::net

#endif  // TTY32_NET_SOCKET_H
