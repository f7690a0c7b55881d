// Network lines on POSIX systems: BSD sockets and poll().
#include "../socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

namespace tty32::net {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;  // a closed connection gives EPIPE, not SIGPIPE
#else
constexpr int SEND_FLAGS = 0;
#endif

std::int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int remaining(std::int64_t deadline) {
    const std::int64_t left = deadline - now_ms();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

int host_error(int code) {
    switch (code) {
    case EAI_MEMORY:
        return ENOMEM;
    case EAI_SYSTEM:
        return errno != 0 ? errno : EHOSTUNREACH;
    case EAI_AGAIN:
        // No name server answered: the name may resolve later.
        return EAGAIN;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
    case EAI_FAIL:
        // The name has no address.
        return ENXIO;
    default:
        return EHOSTUNREACH;
    }
}

// A non-blocking connect to one address, waited for until the deadline: the
// descriptor, or -1 with *error set.
int connect_one(const addrinfo &candidate, std::int64_t deadline, int *error) {
    const int fd =
        socket(candidate.ai_family, candidate.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, candidate.ai_protocol);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    int result = connect(fd, candidate.ai_addr, candidate.ai_addrlen);
    if (result != 0 && (errno == EINPROGRESS || errno == EINTR)) {
        for (;;) {
            pollfd entry{fd, POLLOUT, 0};
            const int ready = poll(&entry, 1, remaining(deadline));
            if (ready <= 0) {
                errno = ready == 0 ? ETIMEDOUT : errno;
                break;
            }
            int failure = 0;
            socklen_t length = sizeof failure;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
                break;
            }
            errno = failure;
            result = failure == 0 ? 0 : -1;
            break;
        }
    }
    if (result != 0) {
        *error = errno;
        close(fd);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef SO_NOSIGPIPE
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    return fd;
}

}  // namespace

// The host name goes to the system's resolver, whose own time-outs bound that
// step; an address written as digits is never looked up.
socket_handle connect_line(const line_address &address, int *error) {
    const std::int64_t deadline = now_ms() + address.connect_ms;
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(address.port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int code = getaddrinfo(address.host.data(), service, &hints, &found);
    if (code != 0) {
        *error = host_error(code);
        return NO_SOCKET;
    }
    *error = EHOSTUNREACH;
    int fd = -1;
    for (const addrinfo *candidate = found; candidate != nullptr && fd < 0; candidate = candidate->ai_next) {
        if (candidate != found && remaining(deadline) == 0) {
            break;
        }
        fd = connect_one(*candidate, deadline, error);
    }
    freeaddrinfo(found);
    return fd < 0 ? NO_SOCKET : fd;
}

std::int32_t receive_some(socket_handle socket, std::uint8_t *into, std::int32_t size) {
    for (;;) {
        const ssize_t got = recv(static_cast<int>(socket), into, static_cast<std::size_t>(size), 0);
        if (got > 0) {
#ifdef TCP_QUICKACK
            // Acknowledge at once, every time (the kernel falls back to
            // delayed acknowledgements on its own). A server that holds its
            // next small segment until the last one is acknowledged (Nagle)
            // would otherwise wait out the delay of up to 40 ms on each
            // answer of the line.
            const int on = 1;
            setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
            return static_cast<std::int32_t>(got);
        }
        if (got == 0) {
            return size == 0 ? 0 : -EIO;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
    }
}

std::int32_t send_some(socket_handle socket, const std::uint8_t *data, std::int32_t size) {
    for (;;) {
        const ssize_t put = send(static_cast<int>(socket), data, static_cast<std::size_t>(size), SEND_FLAGS);
        if (put >= 0) {
            return static_cast<std::int32_t>(put);
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
    }
}

int wait_socket(socket_handle socket, int events, std::int32_t timeout_ms, bool until_signal, std::intptr_t wake) {
    const std::int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    short wanted = 0;
    if ((events & WAIT_READABLE) != 0) {
        wanted |= POLLIN;
    }
    if ((events & WAIT_WRITABLE) != 0) {
        wanted |= POLLOUT;
    }
    for (;;) {
        pollfd entries[2] = {{static_cast<int>(socket), wanted, 0}, {static_cast<int>(wake), POLLIN, 0}};
        const pollfd &entry = entries[0];
        const int ready = poll(entries, wake < 0 ? 1 : 2, deadline < 0 ? -1 : remaining(deadline));
        if (ready < 0) {
            if (errno == EINTR && !until_signal) {
                continue;
            }
            return -errno;
        }
        if (ready == 0) {
            return 0;
        }
        if (wake >= 0 && entries[1].revents != 0) {
            return WAIT_WOKEN;
        }
        int result = 0;
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            result |= WAIT_READABLE;
        }
        if ((entry.revents & POLLOUT) != 0) {
            result |= WAIT_WRITABLE;
        }
        if ((entry.revents & POLLNVAL) != 0) {
            return -EBADF;
        }
        // A hangup while only writing is awaited shows as readable, which
        // the caller reads to learn of it.
        return result != 0 ? result : WAIT_READABLE;
    }
}

std::intptr_t waitable(socket_handle socket) { return socket; }

void close_socket(socket_handle socket) { close(static_cast<int>(socket)); }

}  // namespace tty32::net
