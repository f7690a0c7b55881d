// The back ends of network lines, "rfc2217://" and "socket://": a TCP
// connection carries the line, and a line_session turns the stream into data
// and commands. The socket calls are the platform's (socket.h); everything
// here is portable.
//
// Decisions where a network line differs from a device:
//  - Open: the connect is bounded by the name's connect time. On a telnet
//    line the open then waits, at most CONFIRM_MS, for the server to agree
//    to the COM-port option and to confirm the line settings and an opening
//    purge of both its buffers; a server that stays silent is used anyway.
//    A signal that interrupts the open's waits ends it with EINTR, so that
//    a program told to stop does not sit out the bounds.
//    Data that arrives while the open runs is discarded, as a device's open
//    discards what its queues held.
//  - A write has "left the port" when the kernel's socket has taken it:
//    what happens beyond is the network's and the server's time.
//  - The transmit purge sends PURGE-DATA for the server's transmit buffer;
//    the receive purge sends it for the server's receive buffer and drops
//    what has already arrived here. A raw line drops only what is local.
//  - A connection the server closes, or that fails, is the loss of the
//    device: EIO for an orderly close, the system's errno otherwise.
//  - TTY32_RS485 cannot be asked of a server: ENOTTY. Low latency is what a
//    network line always does (no Nagle delay). RTS/CTS flow control goes to
//    a telnet server as SET-CONTROL; on a raw line the server's
//    configuration fixes it, as it fixes the rate and the framing.
#include <tty32.h>

#include "network_line.h"

#include "address.h"
#include "socket.h"
#include "telnet.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <new>
#include <type_traits>

namespace tty32::net {
namespace {

// How long an open waits for the server's agreement and confirmations.
constexpr std::int64_t CONFIRM_MS = 1000;

// The most a receive purge reads and drops: what a burst can leave in the
// kernel, not an endless stream.
constexpr int PURGE_READS_MAX = 16;

struct network_line {
    socket_handle socket = NO_SOCKET;
    line_session session{};
};

// A slot of the table holds its line only from the open on: the table's
// thousands of slots are left unconstructed (zero pages that the process
// never touches) until a port uses them, and an open constructs its line
// anew.
union line_slot {
    constexpr line_slot() {}
    network_line line;
};
static_assert(std::is_trivially_destructible_v<network_line>, "a slot is never destroyed");

std::array<line_slot, PORT_COUNT> lines;

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int32_t left_ms(std::int64_t deadline) {
    const std::int64_t left = deadline - now_ms();
    return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(left);
}

network_line &line_of(const port_io &io) { return lines[io.index].line; }

// Sends what the socket takes now: 0 or -errno.
std::int32_t flush_some(network_line &line) {
    while (line.session.pending_size() > 0) {
        const std::size_t waiting = line.session.pending_size();
        const std::int32_t chunk = waiting > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(waiting);
        const std::int32_t put = send_some(line.socket, line.session.pending(), chunk);
        if (put < 0) {
            return put;
        }
        if (put == 0) {
            break;
        }
        line.session.sent(static_cast<std::size_t>(put));
    }
    return 0;
}

// Receives what has arrived into `into` (room `size`) and decodes it in
// place: the number of data bytes, or -errno. *raw, when given, is set to
// the number of bytes that came from the network. Answers the decoding
// queued are sent as far as the socket takes them.
std::int32_t receive_decoded(network_line &line, std::uint8_t *into, std::int32_t size, std::int32_t *raw = nullptr) {
    const std::int32_t got = receive_some(line.socket, into, size);
    if (raw != nullptr) {
        *raw = got;
    }
    if (got <= 0) {
        return got;
    }
    const std::size_t data = line.session.receive(into, static_cast<std::size_t>(got), into);
    const std::int32_t sent = flush_some(line);
    return sent < 0 ? sent : static_cast<std::int32_t>(data);
}

// Sends and receives until done() holds or the deadline passes: 0, or
// -errno when the connection failed or a signal interrupted the wait (the
// open then ends at once, as a blocking connect() does). Received data is
// dropped.
template <typename Done>
std::int32_t converse(network_line &line, std::int64_t deadline, Done done) {
    std::array<std::uint8_t, 512> scratch{};
    for (;;) {
        const std::int32_t sent = flush_some(line);
        if (sent < 0) {
            return sent;
        }
        if (done() || left_ms(deadline) == 0) {
            return 0;
        }
        const int events = WAIT_READABLE | (line.session.pending_size() > 0 ? WAIT_WRITABLE : 0);
        const int ready = wait_socket(line.socket, events, left_ms(deadline), true);
        if (ready < 0) {
            return ready;
        }
        if ((ready & WAIT_READABLE) != 0) {
            const std::int32_t got = receive_decoded(line, scratch.data(), static_cast<std::int32_t>(scratch.size()));
            if (got < 0) {
                return got;
            }
        }
    }
}

com_line_settings com_settings(const line_settings &settings) {
    com_line_settings com{};
    com.baud = static_cast<std::uint32_t>(settings.baud);
    com.data_bits = static_cast<std::uint8_t>(settings.data_bits);
    switch (settings.parity) {
    case 'E':
        com.parity = COM_PARITY_EVEN;
        break;
    case 'O':
        com.parity = COM_PARITY_ODD;
        break;
    case 'M':
        com.parity = COM_PARITY_MARK;
        break;
    case 'S':
        com.parity = COM_PARITY_SPACE;
        break;
    default:
        com.parity = COM_PARITY_NONE;
        break;
    }
    com.stop_bits = settings.stop_bits == 2 ? COM_STOP_TWO : COM_STOP_ONE;
    com.control = (settings.flags & TTY32_FLOW_RTSCTS) != 0 ? COM_CONTROL_RTSCTS : COM_CONTROL_NONE;
    return com;
}

int open_line(port_io &io, const char *device) {
    line_address address{};
    if (!parse_line_address(device, address)) {
        return EINVAL;
    }
    if ((io.settings.flags & TTY32_RS485) != 0) {
        return ENOTTY;
    }
    int error = 0;
    const socket_handle socket = connect_line(address, &error);
    if (socket == NO_SOCKET) {
        return error != 0 ? error : EIO;
    }
    network_line &line = *new (&lines[io.index].line) network_line{};
    line.socket = socket;
    line.session.reset(address.protocol);
    io.native = socket;
    // A purge only queues its command for what is sent next, so the front
    // may join a transmit flush to the receive flush after it: one command.
    io.merge_flushes = true;
    if (address.protocol == line_protocol::telnet) {
        const std::int64_t deadline = now_ms() + CONFIRM_MS;
        line_session &session = line.session;
        std::int32_t result =
            converse(line, deadline, [&session] { return session.com_port_agreed() || session.com_port_refused(); });
        if (result == 0 && session.com_port_agreed()) {
            session.queue_line_settings(com_settings(io.settings));
            session.queue_purge(COM_PURGE_BOTH);
            result = converse(line, deadline, [&session] {
                return !session.awaiting_any_setting() && !session.awaiting(COM_PURGE_DATA);
            });
        }
        if (result < 0) {
            close_socket(socket);
            line.socket = NO_SOCKET;
            return static_cast<int>(-result);
        }
    }
    return 0;
}

int close_line(port_io &io) {
    network_line &line = line_of(io);
    if (line.socket != NO_SOCKET) {
        close_socket(line.socket);
    }
    line.socket = NO_SOCKET;
    line.session.reset(line_protocol::raw);
    return 0;
}

std::int32_t read_line(port_io &io, std::uint8_t *into, std::int32_t size) {
    network_line &line = line_of(io);
    const std::int32_t sent = flush_some(line);
    return sent < 0 ? sent : receive_decoded(line, into, size);
}

// Answers still waiting to go out are sent while the wait goes on.
std::int32_t wait_line(port_io &io, std::int32_t timeout_ms, std::intptr_t wake) {
    network_line &line = line_of(io);
    const std::int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        const std::int32_t sent = flush_some(line);
        if (sent < 0) {
            return sent;
        }
        const int events = WAIT_READABLE | (line.session.pending_size() > 0 ? WAIT_WRITABLE : 0);
        const int ready = wait_socket(line.socket, events, deadline < 0 ? -1 : left_ms(deadline), false, wake);
        if (ready <= 0) {
            return ready;
        }
        if ((ready & WAIT_WOKEN) != 0) {
            return WOKEN;
        }
        if ((ready & WAIT_READABLE) != 0) {
            return 1;
        }
    }
}

std::int32_t drain_line(port_io &io, std::int32_t timeout_ms);

std::int32_t write_line(port_io &io, const std::uint8_t *data, std::int32_t size, std::int32_t timeout_ms) {
    network_line &line = line_of(io);
    const std::int64_t deadline = now_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        // The data joins what waits to go out (a purge queued by the flush
        // before the packet), so that both leave in one send; only when
        // there is no room does what waits go first.
        std::size_t taken = line.session.queue_data(data, static_cast<std::size_t>(size));
        std::int32_t result = 0;
        if (taken == 0) {
            result = flush_some(line);
            if (result < 0) {
                return result;
            }
            taken = line.session.queue_data(data, static_cast<std::size_t>(size));
        }
        if (taken > 0) {
            // The bytes go to the kernel before the call returns, as far as
            // the bound allows: nothing else would send them while the
            // caller only polls for an answer.
            result = drain_line(io, left_ms(deadline));
            return result < 0 ? result : static_cast<std::int32_t>(taken);
        }
        if (left_ms(deadline) == 0) {
            return 0;
        }
        const int ready = wait_socket(line.socket, WAIT_WRITABLE, left_ms(deadline));
        if (ready < 0) {
            return ready;
        }
    }
}

std::int32_t drain_line(port_io &io, std::int32_t timeout_ms) {
    network_line &line = line_of(io);
    const std::int64_t deadline = now_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        const std::int32_t result = flush_some(line);
        if (result < 0) {
            return result;
        }
        if (line.session.pending_size() == 0) {
            return 0;
        }
        if (left_ms(deadline) == 0) {
            return 1;
        }
        const int ready = wait_socket(line.socket, WAIT_WRITABLE, left_ms(deadline));
        if (ready < 0) {
            return ready;
        }
    }
}

// The purge command waits in the transmit buffer for whatever goes out next
// (the packet that usually follows a flush, or the next wait), so that a
// flush of both queues and a write leave in one segment; the order on the
// wire is the order of the calls either way.
// Both queues at once are one PURGE-DATA command.
std::int32_t purge_line(port_io &io, queue_kind queue) {
    network_line &line = line_of(io);
    line_session &session = line.session;
    const std::uint8_t which = queue == queue_kind::transmit  ? COM_PURGE_TRANSMIT
                               : queue == queue_kind::receive ? COM_PURGE_RECEIVE
                                                              : COM_PURGE_BOTH;
    if (session.protocol() == line_protocol::raw) {
        if (queue != queue_kind::receive) {
            session.discard_pending();
        }
    } else if (!session.queue_purge(which)) {
        // No room even for the purge: send what waits first, once.
        const std::int32_t sent = flush_some(line);
        if (sent < 0) {
            return sent;
        }
        session.queue_purge(which);
    }
    if (queue == queue_kind::transmit) {
        return 0;
    }
    std::array<std::uint8_t, 4096> scratch{};
    for (int i = 0; i < PURGE_READS_MAX; ++i) {
        std::int32_t raw = 0;
        const std::int32_t got = receive_decoded(line, scratch.data(), static_cast<std::int32_t>(scratch.size()), &raw);
        if (got < 0) {
            return got;
        }
        if (raw == 0) {
            break;
        }
    }
    return 0;
}

// The front's drain also passes the bytes' line time, which a network line
// has no use for.
std::int32_t drain_for_front(port_io &io, std::int64_t, std::int32_t timeout_ms) { return drain_line(io, timeout_ms); }

// A network line's far end owns the transceiver: nothing here switches it.
int rs485_line(port_io &, std::int32_t, std::int32_t, bool) { return ENOTTY; }

}  // namespace

std::intptr_t wait_handle_line(port_io &io) { return waitable(line_of(io).socket); }

const backend NETWORK_BACKEND = {open_line,       close_line, read_line,  wait_line,       write_line,
                                 drain_for_front, purge_line, rs485_line, wait_handle_line};

}  // namespace tty32::net
