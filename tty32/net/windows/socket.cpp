// Network lines on Windows: Winsock and select(). Each connected socket holds
// one reference to Winsock (WSAStartup), released when it is closed.
#include "../socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <errno.h>

#include <chrono>
#include <climits>
#include <cstdio>

namespace tty32::net {
namespace {

// Milliseconds on the steady clock, which a change of the system time does not move. The value has
// meaning only against another from this function, as in the deadlines below.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Milliseconds left until a now_ms() deadline, held between 0 and INT32_MAX. A deadline that has
// passed gives 0 and not a negative number, because select_one takes a negative time-out as no
// limit.
std::int32_t remaining(std::int64_t deadline) {
    const std::int64_t left = deadline - now_ms();
    return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(left);
}

// The errno value of a Winsock error.
int errno_of(int error) {
    // WSAEWOULDBLOCK has no case and would come out as EIO, so connect_one, receive_some and
    // send_some test for it before they translate.
    switch (error) {
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAEHOSTDOWN:
    case WSAENETDOWN:
        return EHOSTUNREACH;
    case WSAECONNRESET:
        return ECONNRESET;
    case WSAECONNABORTED:
        return ECONNABORTED;
    case WSAENOTCONN:
    case WSAESHUTDOWN:
        return ENOTCONN;
    case WSAENOBUFS:
        return ENOBUFS;
    case WSAEMFILE:
        return EMFILE;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
        return EAFNOSUPPORT;
    case WSAEINVAL:
        return EINVAL;
    default:
        return EIO;
    }
}

SOCKET native(socket_handle socket) { return static_cast<SOCKET>(socket); }

// Waits with select() for the events; the ready ones (an exception counts
// as both), 0 when the time passed, or -errno.
int select_one(SOCKET socket, int events, std::int32_t timeout_ms) {
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    if ((events & WAIT_READABLE) != 0) {
        FD_SET(socket, &readable);
    }
    if ((events & WAIT_WRITABLE) != 0) {
        FD_SET(socket, &writable);
    }
    // Winsock reports a failed non-blocking connect in the exception set, not as writable. Without
    // this a refused connection would look like one that timed out.
    FD_SET(socket, &failed);
    timeval bound{};
    // 1500 ms becomes 1 s and 500000 us. A negative time-out is not passed on at all: select()
    // then gets a null pointer and waits without limit.
    bound.tv_sec = timeout_ms / 1000;
    bound.tv_usec = (timeout_ms % 1000) * 1000;
    const int ready = select(0, &readable, &writable, &failed, timeout_ms < 0 ? nullptr : &bound);
    if (ready == SOCKET_ERROR) {
        return -errno_of(WSAGetLastError());
    }
    if (ready == 0) {
        return 0;
    }
    if (FD_ISSET(socket, &failed)) {
        return WAIT_READABLE | WAIT_WRITABLE;
    }
    int result = 0;
    if (FD_ISSET(socket, &readable)) {
        result |= WAIT_READABLE;
    }
    if (FD_ISSET(socket, &writable)) {
        result |= WAIT_WRITABLE;
    }
    return result;
}

// Tries one address until the deadline. Returns a connected socket, or INVALID_SOCKET with the
// errno value in *error and nothing left open.
SOCKET connect_one(const addrinfo &candidate, std::int64_t deadline, int *error) {
    const SOCKET socket = ::socket(candidate.ai_family, candidate.ai_socktype, candidate.ai_protocol);
    if (socket == INVALID_SOCKET) {
        *error = errno_of(WSAGetLastError());
        return INVALID_SOCKET;
    }
    u_long non_blocking = 1;
    int failure = 0;
    // The socket stays non-blocking after the connect. receive_some and send_some rely on that to
    // return 0 instead of waiting.
    if (ioctlsocket(socket, FIONBIO, &non_blocking) != 0) {
        failure = WSAGetLastError();
    } else if (connect(socket, candidate.ai_addr, static_cast<int>(candidate.ai_addrlen)) != 0) {
        failure = WSAGetLastError();
        if (failure == WSAEWOULDBLOCK) {
            const int ready = select_one(socket, WAIT_WRITABLE, remaining(deadline));
            // select_one has already turned its error into a negative errno, so it must not go
            // through errno_of below, which expects Winsock codes.
            if (ready < 0) {
                *error = -ready;
                closesocket(socket);
                return INVALID_SOCKET;
            }
            if (ready == 0) {
                failure = WSAETIMEDOUT;
            } else {
                // Ready only means that the attempt has ended. SO_ERROR overwrites the
                // WSAEWOULDBLOCK in failure with the outcome: 0 when connected, or for instance
                // WSAECONNREFUSED, which leaves as ECONNREFUSED.
                int length = sizeof failure;
                if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&failure), &length) != 0) {
                    failure = WSAGetLastError();
                }
            }
        }
    }
    if (failure != 0) {
        *error = errno_of(failure);
        closesocket(socket);
        return INVALID_SOCKET;
    }
    const BOOL on = TRUE;
    // Small writes go out without being gathered into larger segments. The results of both calls
    // are ignored, since the connection stands without these options.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
    setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on), sizeof on);
    return socket;
}

}  // namespace

// The host name goes to the system's resolver, whose own time-outs bound that
// step; an address written as digits is never looked up.
socket_handle connect_line(const line_address &address, int *error) {
    WSADATA data{};
    const int started = WSAStartup(MAKEWORD(2, 2), &data);
    if (started != 0) {
        *error = errno_of(started);
        return NO_SOCKET;
    }
    // Taken before the name is resolved, so that time counts too: with connect_ms at 5000 and a
    // lookup of 3000 ms, all the addresses together have 2000 ms left.
    const std::int64_t deadline = now_ms() + address.connect_ms;
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(address.port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int code = getaddrinfo(address.host.data(), service, &hints, &found);
    if (code != 0) {
        // As on POSIX: ENXIO for a name without an address, EAGAIN when
        // no name server answered.
        const bool no_address = code == EAI_NONAME || code == EAI_NODATA || code == EAI_FAIL;
        *error = code == EAI_MEMORY ? ENOMEM : code == EAI_AGAIN ? EAGAIN : no_address ? ENXIO : EHOSTUNREACH;
        // Each failing exit after WSAStartup gives its reference back; only a connected socket
        // keeps one.
        WSACleanup();
        return NO_SOCKET;
    }
    *error = EHOSTUNREACH;
    SOCKET socket = INVALID_SOCKET;
    for (const addrinfo *candidate = found; candidate != nullptr && socket == INVALID_SOCKET;
         candidate = candidate->ai_next) {
        // The first address is tried even when the lookup used up the time; its wait is then a
        // single look. On leaving here, *error still holds the failure of the last address tried.
        if (candidate != found && remaining(deadline) == 0) {
            break;
        }
        socket = connect_one(*candidate, deadline, error);
    }
    freeaddrinfo(found);
    if (socket == INVALID_SOCKET) {
        WSACleanup();
        return NO_SOCKET;
    }
    return static_cast<socket_handle>(socket);
}

// Returns the bytes received, 0 when nothing is waiting, or -errno.
std::int32_t receive_some(socket_handle socket, std::uint8_t *into, std::int32_t size) {
    const int got = recv(native(socket), reinterpret_cast<char *>(into), size, 0);
    if (got > 0) {
        return got;
    }
    // recv() gives 0 when the far end has closed the connection. As 0 here means nothing yet, that
    // becomes -EIO, except for a request of no bytes, where 0 is the plain result.
    if (got == 0) {
        return size == 0 ? 0 : -EIO;
    }
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK ? 0 : -errno_of(error);
}

// May take fewer bytes than offered; the caller has to send the rest. 0 also stands for a full
// send buffer.
std::int32_t send_some(socket_handle socket, const std::uint8_t *data, std::int32_t size) {
    const int put = send(native(socket), reinterpret_cast<const char *>(data), size, 0);
    if (put >= 0) {
        return put;
    }
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK ? 0 : -errno_of(error);
}

// select() is not interrupted by signals on Windows. Nor can it wait for an
// event: with a wake event the wait goes in slices of this many
// milliseconds, each in the kernel, and looks at the event between them.
constexpr std::int32_t WAKE_SLICE_MS = 20;

// Without a wake event (-1) this is one select(). Otherwise the event is tested before each slice,
// so it wins over data that is already there.
int wait_socket(socket_handle socket, int events, std::int32_t timeout_ms, bool, std::intptr_t wake) {
    if (wake == -1) {
        return select_one(native(socket), events, timeout_ms);
    }
    const HANDLE event = reinterpret_cast<HANDLE>(wake);
    // -1 marks a wait without limit.
    const std::int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
            return WAIT_WOKEN;
        }
        const std::int32_t left = deadline < 0 ? WAKE_SLICE_MS : remaining(deadline);
        // The last slice is cut to the time left: 50 ms runs as about 20, 20 and 10. A time-out of
        // 0 still looks once at the event and once at the socket.
        const int ready = select_one(native(socket), events, left < WAKE_SLICE_MS ? left : WAKE_SLICE_MS);
        if (ready != 0 || (deadline >= 0 && remaining(deadline) == 0)) {
            return ready;
        }
    }
}

std::intptr_t waitable(socket_handle) { return -ENOTSUP; }

// Must run once for each socket from connect_line: a second call would release a Winsock reference
// that another line holds. The socket is closed first, while Winsock is still held.
void close_socket(socket_handle socket) {
    closesocket(native(socket));
    WSACleanup();
}

}  // namespace tty32::net
