#include "link/transport.hpp"

#include <tty32.h>

#include <algorithm>
#include <cerrno>

#include "codec/decoder.hpp"
#include "events.hpp"
#include "link/timer.hpp"
#include "log/traffic_log.hpp"
#include "platform/platform.hpp"
#include "state.hpp"

namespace klov::link {

namespace {

// Queue numbers of ttyFlushComm.
constexpr std::int32_t TRANSMIT_QUEUE = 0;
constexpr std::int32_t RECEIVE_QUEUE = 1;

// The five port calls, to tty32 or to the caller's table. A negative result
// of a count, flush, write or wait is the port's report of a lost device.
// While a function of the caller's table runs, the line is marked as inside
// it: a call the transport makes on its own line is refused (it would change
// or free the record under the call that is using it).
template <typename Call>
std::int32_t call_port(line_context &line, Call call) {
    line.in_port = true;
    const std::int32_t result = call(line.port);
    line.in_port = false;
    return result;
}

std::int32_t port_available(line_context &line) {
    const std::int32_t n =
        call_port(line, [](const line_port &p) { return p.custom ? p.ops.available(p.io) : ttyComStatInQue(p.tty); });
    line.device_lost = line.device_lost || n < 0;
    return n;
}

// True when the read took a byte. tty32 took one with any result but 0; a
// transport only with 1, and a negative result is its report of a lost
// device (any other result is no byte).
bool port_read(line_context &line, std::int32_t *cell) {
    const std::int32_t r = call_port(line, [cell](const line_port &p) {
        return p.custom ? p.ops.read_byte(p.io, cell) : ttyReadCommByte(p.tty, cell);
    });
    if (!line.port.custom) {
        return r != 0;
    }
    line.device_lost = line.device_lost || r < 0;
    return r == 1;
}

void port_flush(line_context &line, std::int32_t queue) {
    const std::int32_t r = call_port(
        line, [queue](const line_port &p) { return p.custom ? p.ops.flush(p.io, queue) : ttyFlushComm(p.tty, queue); });
    line.device_lost = line.device_lost || r < 0;
}

std::int32_t write_once(line_context &line, const std::uint8_t *data, std::int32_t count) {
    const std::int32_t r = call_port(line, [&line, data, count](const line_port &p) {
        if (p.custom) {
            return p.ops.write(p.io, data, count);
        }
        if (line.queued_writes) {
            return ttyQueueCommBlock(p.tty, data, count, &line.queued_left_us);
        }
        return ttyWriteCommBlock(p.tty, data, count);
    });
    line.device_lost = line.device_lost || r < 0;
    return r;
}

// Hands the packet to the port and returns the bytes it took. The thirteen
// write it in one call and count it as sent whatever the write gives. A line
// of the per-line calls writes the rest after a write that took fewer bytes,
// for as long as each write takes some: one that takes none (tty32 gives
// that for a line stalled past its own bound) leaves the packet short, and
// so does a lost device. A count above the one asked for is the whole rest.
std::int32_t port_write(line_context &line, const std::uint8_t *data, std::int32_t length) {
    if (!line.whole_writes) {
        write_once(line, data, length);
        return length;
    }
    std::int32_t written = 0;
    for (;;) {
        const std::int32_t r = write_once(line, data + written, length - written);
        if (r < 0) {
            return written;
        }
        written += std::min(r, length - written);
        if (written == length || r == 0) {
            break;
        }
    }
    line.write_short = written < length;
    return written;
}

// A wait that gives 0 before its time is up (a transport whose wait does not
// wait) would turn every loop over it into a spin: the rest of the time is
// slept instead, at most this much of it, so that bytes that come meanwhile
// are still taken this soon.
constexpr std::uint32_t EARLY_WAIT_SLEEP_MS = 10;

// The most bytes one poll takes. A port that never runs dry (a fast peer
// that sends without end) must not hold the caller: after this many bytes
// the poll returns as if the queue were empty, and its caller looks at the
// response timer. Two of the longest packets' worth lets a poll that begins
// anywhere, inside noise or the rest of an earlier frame of up to 512 bytes,
// still take a whole frame of up to 512 behind it, so that a queue an
// ordinary line fills between polls is read exactly as before; the decoder
// keeps its place, so the next poll goes on where this one stopped.
constexpr std::int32_t POLL_BYTES_MAX = 2 * codec::PACKET_BUFFER_SIZE;

struct port_source {
    line_context &line;
    std::int32_t left = POLL_BYTES_MAX;
    std::int32_t restart() { return next(); }
    std::int32_t next() {
        if (left == 0) {
            return -1;
        }
        --left;
        return read_port_byte(line);
    }
};

}  // namespace

void transmit_packet(line_context &line, const std::uint8_t *data, std::int32_t length, std::int32_t attempt) {
    if (events::observed(line)) {
        // A packet the decoder was collecting loses the rest of its bytes
        // to the receive flush; the next DLE STX drops what it holds.
        const codec::packet_decoder &d = line.serial_decoder;
        if (d.in_packet && d.length > 0) {
            events::tell_body(line, KLOV_EVENT_DROPPED, KLOV_ERR_FLUSHED, d.body.data(), d.length);
        }
    }
    port_flush(line, TRANSMIT_QUEUE);
    port_flush(line, RECEIVE_QUEUE);
    // The write's time shows the line's rate to the response timer, where
    // the port waits until the bytes have left; a queued write tells when
    // they will have.
    const std::uint32_t began = platform::tick_ms();
    line.queued_left_us = 0;
    const std::int32_t sent = port_write(line, data, length);
    if (line.queued_writes) {
        timer_note_queued(line.link_timer, line.queued_left_us, sent);
    } else {
        timer_note_write(line.link_timer, platform::tick_ms() - began, sent);
    }
    // The record and the event hold the bytes the port took.
    log::log_traffic(log::TX, data, sent);
    if (events::observed(line)) {
        events::tell_packet(line, KLOV_EVENT_SENT, data, sent, attempt);
    }
}

std::int32_t read_port_byte(line_context &line) {
    if (port_available(line) <= 0) {
        return -1;
    }
    std::int32_t cell = 0;
    if (!port_read(line, &cell)) {
        return -1;
    }
    ++line.bytes_taken;
    return cell & 0xFF;
}

std::int32_t poll_serial_packet(line_context &line, const std::uint8_t **body_out) {
    port_source source{line};
    std::int32_t packet_bytes = 0;
    for (;;) {
        const codec::run_result run = codec::decoder_run<true>(line.serial_decoder, source);
        if (run.length >= 0) {
            if (events::observed(line)) {
                events::tell_body(line, KLOV_EVENT_RECEIVED, KLOV_ERR_NONE, run.body, run.length);
            }
            *body_out = run.body;
            return run.length;
        }
        packet_bytes += run.packet_bytes;
        if (!run.overlong) {
            break;
        }
        // A body dropped at the limit: told with the bytes the decoder held,
        // then the same poll goes on with the same byte bound.
        if (events::observed(line)) {
            events::tell_body(line, KLOV_EVENT_DROPPED, KLOV_ERR_SIZE, run.body, codec::MAX_SENT_BODY);
        }
    }
    if (packet_bytes > 0) {
        timer_restart_for_packet_bytes(line.link_timer, packet_bytes);
    }
    return -1;
}

std::int32_t port_wait_handle(line_context &line, platform::os_handle *handle) {
    const line_port &p = line.port;
    *handle = platform::NO_HANDLE;
    if (p.custom) {
        if (p.handle != platform::NO_HANDLE) {
            *handle = p.handle;
            return 0;
        }
        const std::int32_t n = port_available(line);
        return n < 0 ? -1 : n;
    }
    intptr_t native = platform::NO_HANDLE;
    errno = 0;
    const std::int32_t n = ttyGetWaitHandle(p.tty, &native);
    if (n >= 0) {
        *handle = n == 0 ? native : platform::NO_HANDLE;
        return n;
    }
    // A closed port names none, as its polls find nothing; a port without
    // a handle (ENOTSUP) is waited on by time alone.
    if (errno == EBADF || errno == ENOTSUP) {
        return 0;
    }
    line.device_lost = true;
    return -1;
}

std::int32_t wait_for_bytes(line_context &line, std::int32_t timeout_ms) {
    const std::uint32_t began = platform::tick_ms();
    const std::int32_t n = call_port(line, [&line, timeout_ms](const line_port &p) {
        if (!p.custom) {
            // The plain wait where there is no wake handle (the default context).
            return line.wake.wait == platform::NO_HANDLE ? ttyWaitInQue(p.tty, timeout_ms)
                                                         : ttyWaitInQueEx(p.tty, timeout_ms, line.wake.wait);
        }
        if (p.handle == platform::NO_HANDLE) {
            return p.ops.wait(p.io, timeout_ms);
        }
        // A transport that gave its handle is waited on in the kernel here,
        // with the wake beside it; its count then comes from available.
        const std::int32_t ready = platform::wait_ready(p.handle, line.wake.wait, timeout_ms);
        // A handle that cannot be waited on leaves the transport's own wait.
        return ready == 1 ? p.ops.available(p.io) : ready >= 0 ? 0 : p.ops.wait(p.io, timeout_ms);
    });
    line.device_lost = line.device_lost || n < 0;
    // A wake ends the wait at once, and its caller looks at it next.
    if (n == 0 && timeout_ms > 0 && !line.wake_requested.load()) {
        const std::uint32_t took = platform::tick_ms() - began;
        const auto asked = static_cast<std::uint32_t>(timeout_ms);
        if (took < asked) {
            platform::sleep_ms(std::min(asked - took, EARLY_WAIT_SLEEP_MS));
        }
    }
    return n;
}

}  // namespace klov::link
