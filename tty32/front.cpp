// tty32's portable front: the table of open ports, every check of an
// identifier or an argument, the receive buffer, and the rules of results and
// errno. What it asks of the operating system goes through the back end of
// the port's kind (backend.h), so every kind of port behaves alike.
//
// Every open port lives in one slot of a fixed table; its identifier is the
// slot's index. A slot holds the back end's state and a receive buffer that
// is refilled by one read of up to its whole size, so that taking a packet
// byte by byte costs a few system calls instead of two per byte. Nothing is
// allocated and nothing is locked.
//
// Threads: a slot is claimed and released with atomic operations, so ports
// may be opened and closed from several threads at once, and of two closes
// of one port exactly one succeeds. One port serves one thread at a time: its
// receive buffer is not guarded, and a port must not be closed while another
// thread still uses it.
#include <tty32.h>

#include "backend.h"
#include "mode/line_mode.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace tty32 {
namespace {

// Size of each port's receive buffer, and the most one refill reads.
constexpr std::int32_t RECEIVE_BUFFER_SIZE = 4096;

constexpr std::int32_t KNOWN_FLAGS = TTY32_FLOW_RTSCTS | TTY32_RS485 | TTY32_LOW_LATENCY | TTY32_LINE_TIME;

// A write, with the wait until its bytes have left, takes at most twice the
// time the bytes need on the line plus this.
constexpr std::int64_t WRITE_SLACK_MS = 100;

// Values of slot::state.
constexpr int FREE = 0;
constexpr int RESERVED = 1;  // claimed by an open or a close that has not finished
constexpr int OPEN = 2;

// The back end's state of a slot that holds no port: all zeros, so that the
// table of thousands of slots takes no room in the image (it is set anew by
// every open).
constexpr port_io UNUSED_IO = [] {
    port_io io{};
    io.native = 0;
    io.settings = line_settings{0, 0, '\0', 0, 0};
    return io;
}();

struct slot {
    std::atomic<int> state{FREE};
    const backend *ops = nullptr;
    port_io io = UNUSED_IO;
    // The errno of the device's failure; 0 while the device works.
    int lost = 0;
    // True while the transmit queue is known to be empty: after the open's
    // flush, after a write whose bytes have all left, after a transmit
    // flush. A transmit flush then has nothing to discard and is skipped.
    // Only where the back end says a drain proves it (drain_empties): a
    // pseudo-terminal's "drain" ends before its far end has read the bytes,
    // which a flush still discards.
    bool transmit_idle = false;
    // A transmit flush asked for and not yet done. It is done by the next
    // call on the port, and together with a receive flush that follows at
    // once (as the library asks for both before each packet) in one call to
    // the OS. Between the two calls the caller does nothing on the port, so
    // no one can tell the difference except by the bytes that went out
    // meanwhile, which the transmitter would have sent first anyway.
    bool transmit_flush_pending = false;
    // True after a write that ended before all its bytes had left (cut
    // short by its bound, or a drain that ran out of time), until a
    // transmit flush.
    bool transmit_stalled = false;
    // When the last byte that ttyQueueCommBlock handed over leaves the
    // line, on the clock of now_us(); 0 when no such write is under way.
    std::int64_t queue_ends_us = 0;
    // Set when a wait's read took fewer bytes than the buffer holds, or a
    // wait ran out of time with the OS holding nothing, so the OS held no
    // more at that moment: the first status query that finds the
    // buffer empty after it says 0 without asking the OS again, and the
    // caller's next wait asks. A caller that waits between its polls saves
    // the read that would find nothing; one that never waits is not
    // affected, and no byte is ever held back longer than until the next
    // call that asks the OS.
    bool drained_by_wait = false;
    // Received bytes not yet taken are buffer[head, tail).
    std::int32_t head = 0;
    std::int32_t tail = 0;
    std::array<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer{};
    // Shown every run of bytes received or sent; null when none is set.
    tty32_observer observer = nullptr;
    void *observer_context = nullptr;
};

std::array<slot, PORT_COUNT> slots;

// The slot of an open port, or null (errno EBADF) for an identifier that
// names none.
slot *open_slot(std::int32_t port) {
    if (port < 0 || static_cast<std::size_t>(port) >= PORT_COUNT) {
        errno = EBADF;
        return nullptr;
    }
    slot &s = slots[static_cast<std::size_t>(port)];
    if (s.state.load(std::memory_order_acquire) != OPEN) {
        errno = EBADF;
        return nullptr;
    }
    return &s;
}

std::int32_t buffered(const slot &s) { return s.tail - s.head; }

void show(const slot &s, std::int32_t direction, const std::uint8_t *bytes, std::int32_t count) {
    if (s.observer != nullptr && count > 0) {
        s.observer(s.observer_context, direction, bytes, count);
    }
}

std::int64_t now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t now_ms() { return now_us() / 1000; }

// The time `count` characters take on the line at the port's settings.
std::int64_t line_time_us(const line_settings &settings, std::int32_t count) {
    const std::int64_t bits = static_cast<std::int64_t>(bits_per_character(settings)) * count;
    return (bits * 1000000 + settings.baud - 1) / settings.baud;
}

std::int32_t clamp_ms(std::int64_t ms) {
    if (ms <= 0) {
        return 0;
    }
    return ms > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(ms);
}

// Records a failure of the device: from now on the port reports it.
void lose(slot &s, std::int32_t result) {
    if (s.lost == 0) {
        s.lost = result < 0 ? static_cast<int>(-result) : EIO;
    }
}

// -1 with the device's errno when it has failed; 0 otherwise.
std::int32_t refuse_if_lost(const slot &s) {
    if (s.lost != 0) {
        errno = s.lost;
        return -1;
    }
    return 0;
}

// Does a transmit flush that was put off. False when the device failed.
bool settle_transmit(slot &s) {
    if (!s.transmit_flush_pending) {
        return true;
    }
    s.transmit_flush_pending = false;
    const std::int32_t result = s.ops->purge(s.io, queue_kind::transmit);
    if (result < 0) {
        lose(s, result);
        return false;
    }
    s.transmit_idle = s.io.drain_empties;
    s.transmit_stalled = false;
    s.queue_ends_us = 0;
    return true;
}

// Reads what has arrived, up to the buffer's size, into the empty buffer in
// one call. False when nothing was read, also when the device failed (which
// the slot then remembers).
bool refill(slot &s) {
    if (!settle_transmit(s)) {
        return false;
    }
    const std::int32_t got = s.ops->read(s.io, s.buffer.data(), RECEIVE_BUFFER_SIZE);
    if (got < 0) {
        lose(s, got);
        return false;
    }
    s.head = 0;
    s.tail = got;
    s.drained_by_wait = false;
    show(s, TTY32_RECEIVED, s.buffer.data(), got);
    return got > 0;
}

// A mode as parse_line_mode reads it ("8N1", "7e2") with the data bits a
// port can run; NULL is the default 8N1. False for anything else.
bool parse_mode(const char *mode, line_settings &settings) {
    if (mode == nullptr) {
        return true;
    }
    line_mode parsed;
    if (!parse_line_mode(mode, parsed) || !port_takes(parsed)) {
        return false;
    }
    settings.data_bits = parsed.data_bits;
    settings.parity = parsed.parity;
    settings.stop_bits = parsed.stop_bits;
    return true;
}

bool starts_with(const char *name, const char *prefix) {
    for (; *prefix != '\0'; ++name, ++prefix) {
        if (*name != *prefix) {
            return false;
        }
    }
    return true;
}

const backend *kind_of(const char *device) {
    for (std::size_t i = 0; i < PORT_KIND_COUNT; ++i) {
        if (starts_with(device, PORT_KINDS[i].scheme)) {
            return PORT_KINDS[i].ops;
        }
    }
    return nullptr;
}

}  // namespace
}  // namespace tty32

using namespace tty32;

extern "C" {

TTY32_API int32_t TTY32_CALL ttyOpenPortEx(const char *device, int32_t baud, const char *mode, int32_t flags) {
    line_settings settings{};
    settings.baud = baud;
    settings.flags = flags;
    if (device == nullptr || device[0] == '\0' || baud < BAUD_MIN || baud > BAUD_MAX || (flags & ~KNOWN_FLAGS) != 0 ||
        !parse_mode(mode, settings)) {
        errno = EINVAL;
        return -1;
    }
    const backend *ops = kind_of(device);
    if (ops == nullptr) {
        errno = ENOENT;
        return -1;
    }
    for (std::size_t index = 0; index < PORT_COUNT; ++index) {
        slot &s = slots[index];
        int expected = FREE;
        if (!s.state.compare_exchange_strong(expected, RESERVED, std::memory_order_acq_rel)) {
            continue;
        }
        s.io = port_io{};
        s.io.index = index;
        s.io.settings = settings;
        const int error = ops->open(s.io, device);
        if (error != 0) {
            s.state.store(FREE, std::memory_order_release);
            errno = error;
            return -1;
        }
        s.ops = ops;
        s.lost = 0;
        s.transmit_idle = s.io.drain_empties;
        s.transmit_flush_pending = false;
        s.transmit_stalled = false;
        s.queue_ends_us = 0;
        s.drained_by_wait = false;
        s.head = 0;
        s.tail = 0;
        s.observer = nullptr;
        s.observer_context = nullptr;
        s.state.store(OPEN, std::memory_order_release);
        return static_cast<int32_t>(index);
    }
    // The table is full: not the process's limit of descriptors (EMFILE),
    // which the OS reports itself when it is reached first.
    errno = ENOSPC;
    return -1;
}

TTY32_API int32_t TTY32_CALL ttyOpenPort(const char *device, int32_t baud) {
    return ttyOpenPortEx(device, baud, "8N1", 0);
}

TTY32_API int32_t TTY32_CALL ttyGetLatencyTimer(const char *device) {
    if (device == nullptr || device[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    if (kind_of(device) != &LOCAL_BACKEND) {
        errno = ENOTTY;  // a network line has no latency timer of its own
        return -1;
    }
    return latency_timer_of(device);
}

TTY32_API int32_t TTY32_CALL ttyClosePort(int32_t port) {
    slot *s = open_slot(port);
    if (s == nullptr) {
        return -1;
    }
    // Claiming the slot first makes one of two racing closes fail, and keeps
    // an open from taking the slot before it is clean.
    int expected = OPEN;
    if (!s->state.compare_exchange_strong(expected, RESERVED, std::memory_order_acq_rel)) {
        errno = EBADF;
        return -1;
    }
    // Bytes a stalled write left behind would keep close() waiting for them
    // (for half a minute on Linux by default). What a write handed over
    // completely is left to go out, also on a pseudo-terminal whose far end
    // has not read it yet.
    if (s->lost == 0 && (s->transmit_flush_pending || s->transmit_stalled)) {
        s->ops->purge(s->io, queue_kind::transmit);
    }
    const int error = s->ops->close(s->io);
    s->head = 0;
    s->tail = 0;
    s->lost = 0;
    s->observer = nullptr;
    s->observer_context = nullptr;
    s->state.store(FREE, std::memory_order_release);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

TTY32_API int32_t TTY32_CALL ttyComStatInQue(int32_t port) {
    slot *s = open_slot(port);
    if (s == nullptr) {
        return 0;
    }
    // Bytes taken from the device before it failed are still delivered.
    if (buffered(*s) > 0) {
        return buffered(*s);
    }
    if (s->drained_by_wait && s->lost == 0) {
        // A transmit flush waiting for the next call on the port is done
        // all the same.
        s->drained_by_wait = false;
        return settle_transmit(*s) ? 0 : refuse_if_lost(*s);
    }
    if (refuse_if_lost(*s) != 0 || !refill(*s)) {
        return refuse_if_lost(*s);
    }
    return buffered(*s);
}

TTY32_API int32_t TTY32_CALL ttyWaitInQueEx(int32_t port, int32_t timeout_ms, intptr_t wake) {
    slot *s = open_slot(port);
    if (s == nullptr) {
        return -1;
    }
    if (buffered(*s) > 0) {
        return buffered(*s);
    }
    if (!settle_transmit(*s)) {
        return refuse_if_lost(*s);
    }
    const std::int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    while (s->lost == 0) {
        const std::int32_t wait = deadline < 0 ? -1 : clamp_ms(deadline - now_ms());
        const std::int32_t ready = s->ops->wait_readable(s->io, wait, wake < 0 ? NO_WAKE : wake);
        if (ready < 0) {
            lose(*s, ready);
            break;
        }
        if (ready == WOKEN) {
            return 0;
        }
        if (ready > 0 && refill(*s)) {
            s->drained_by_wait = buffered(*s) < RECEIVE_BUFFER_SIZE;
            return buffered(*s);
        }
        // Nothing could be read after all (another reader of the device
        // took it first): go on until the time is up.
        if (deadline >= 0 && now_ms() >= deadline) {
            // The OS said it held nothing when the time ran out: as after a
            // read that took all it held, the first status query that
            // follows says 0 without asking it again.
            s->drained_by_wait = ready == 0;
            break;
        }
    }
    return refuse_if_lost(*s);
}

TTY32_API int32_t TTY32_CALL ttyWaitInQue(int32_t port, int32_t timeout_ms) {
    return ttyWaitInQueEx(port, timeout_ms, NO_WAKE);
}

TTY32_API int32_t TTY32_CALL ttyGetWaitHandle(int32_t port, intptr_t *handle) {
    slot *s = open_slot(port);
    if (s == nullptr) {
        return -1;
    }
    if (handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Bytes the port already took from the device: waiting on the handle
    // would miss them. A lost device has its report waiting too.
    if (buffered(*s) > 0) {
        return buffered(*s);
    }
    if (!settle_transmit(*s) || refuse_if_lost(*s) != 0) {
        return refuse_if_lost(*s);
    }
    const std::intptr_t native = s->ops->wait_handle(s->io);
    if (native < 0) {
        errno = static_cast<int>(-native);
        return -1;
    }
    // A caller that waits on the handle and then asks for the count must
    // get it from the OS.
    s->drained_by_wait = false;
    *handle = native;
    return 0;
}

TTY32_API int32_t TTY32_CALL ttyReadCommByte(int32_t port, int32_t *cell) {
    slot *s = open_slot(port);
    if (s == nullptr || cell == nullptr) {
        return 0;
    }
    if (buffered(*s) == 0 && (s->lost != 0 || !refill(*s))) {
        return 0;
    }
    *cell = s->buffer[static_cast<std::size_t>(s->head)];
    ++s->head;
    return 1;
}

TTY32_API int32_t TTY32_CALL ttyFlushComm(int32_t port, int32_t queue) {
    slot *s = open_slot(port);
    if (s == nullptr) {
        return -1;
    }
    if (queue != 0 && queue != 1) {
        errno = EINVAL;
        return -1;
    }
    if (refuse_if_lost(*s) != 0) {
        return -1;
    }
    if (queue == 0) {
        // Bytes handed over without a drain are gone once their line time
        // has passed, where a drain would have proved the queue empty.
        if (!s->transmit_idle && s->queue_ends_us != 0 && s->io.drain_empties && now_us() >= s->queue_ends_us) {
            s->transmit_idle = true;
        }
        if (s->transmit_idle) {
            return 0;
        }
        s->transmit_flush_pending = true;
        if (s->io.merge_flushes) {
            return 0;
        }
        return settle_transmit(*s) ? 0 : refuse_if_lost(*s);
    }
    // Bytes already taken from the device belong to the receive queue too.
    s->head = 0;
    s->tail = 0;
    s->drained_by_wait = false;
    const bool both = s->transmit_flush_pending;
    s->transmit_flush_pending = false;
    const std::int32_t result = s->ops->purge(s->io, both ? queue_kind::both : queue_kind::receive);
    if (result < 0) {
        lose(*s, result);
        return refuse_if_lost(*s);
    }
    if (both) {
        s->transmit_idle = s->io.drain_empties;
        s->transmit_stalled = false;
        s->queue_ends_us = 0;
    }
    return 0;
}

namespace {

// The checks both writes begin with: the port, the arguments, a device
// that was lost. nullptr, with errno set, when the write is refused.
slot *writable_slot(std::int32_t port, const uint8_t *data, std::int32_t count) {
    slot *s = open_slot(port);
    if (s == nullptr) {
        return nullptr;
    }
    if (count < 0 || (data == nullptr && count > 0)) {
        errno = EINVAL;
        return nullptr;
    }
    if (refuse_if_lost(*s) != 0) {
        return nullptr;
    }
    return s;
}

// Puts count bytes into the OS queue by the deadline, each run shown to
// the tap. The number taken: fewer than count when the queue stayed full,
// or when the device went after some were taken (then s.lost is set); -1
// with the device's errno when it went before any.
std::int32_t put_bytes(slot &s, const uint8_t *data, std::int32_t count, std::int64_t deadline) {
    s.transmit_idle = false;
    std::int32_t done = 0;
    while (done < count) {
        const std::int32_t left_ms = clamp_ms((deadline - now_us() + 999) / 1000);
        const std::int32_t put = s.ops->write(s.io, data + done, count - done, left_ms);
        if (put < 0) {
            lose(s, put);
            return done == 0 ? refuse_if_lost(s) : done;
        }
        if (put == 0) {
            break;  // no room within the time bound
        }
        show(s, TTY32_SENT, data + done, put);
        done += put;
    }
    return done;
}

}  // namespace

TTY32_API int32_t TTY32_CALL ttyWriteCommBlock(int32_t port, const uint8_t *data, int32_t count) {
    slot *s = writable_slot(port, data, count);
    if (s == nullptr) {
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    if (!settle_transmit(*s)) {
        return refuse_if_lost(*s);
    }
    // The bytes have left when the call returns: the caller's reply timer
    // then starts when the line is free. The whole call is bounded.
    const std::int64_t start = now_us();
    const std::int64_t deadline = start + 2 * line_time_us(s->io.settings, count) + WRITE_SLACK_MS * 1000;
    const auto remaining_ms = [&] { return clamp_ms((deadline - now_us() + 999) / 1000); };
    const std::int32_t done = put_bytes(*s, data, count, deadline);
    if (done < 0 || s->lost != 0) {
        return done;
    }
    if (done > 0) {
        const std::int64_t line_left_us = start + line_time_us(s->io.settings, done) - now_us();
        const std::int32_t drained = s->ops->drain(s->io, line_left_us, remaining_ms());
        if (drained < 0) {
            lose(*s, drained);
        } else if (drained == 0 && done == count && s->io.drain_empties) {
            s->transmit_idle = true;
        }
        s->transmit_stalled = drained != 0 || done < count;
    }
    return done;
}

TTY32_API int32_t TTY32_CALL ttyQueueCommBlock(int32_t port, const uint8_t *data, int32_t count, int32_t *left_us) {
    slot *s = writable_slot(port, data, count);
    if (s == nullptr) {
        return -1;
    }
    if (left_us != nullptr) {
        *left_us = 0;
    }
    if (count == 0) {
        return 0;
    }
    if (!settle_transmit(*s)) {
        return refuse_if_lost(*s);
    }
    // Only a full OS queue makes the call wait, with the same bound as
    // ttyWriteCommBlock.
    const std::int64_t start = now_us();
    const std::int64_t deadline = start + 2 * line_time_us(s->io.settings, count) + WRITE_SLACK_MS * 1000;
    const std::int32_t done = put_bytes(*s, data, count, deadline);
    if (done < 0) {
        return done;
    }
    s->transmit_stalled = done < count;
    // The bytes follow those still on the line. A port without line time (a
    // pseudo-terminal without TTY32_LINE_TIME, a network line) has taken
    // them when the write returns.
    const bool timed = s->ops == &LOCAL_BACKEND && (!s->io.no_line || (s->io.settings.flags & TTY32_LINE_TIME) != 0);
    const std::int64_t now = now_us();
    if (timed && done > 0) {
        s->queue_ends_us = (s->queue_ends_us > now ? s->queue_ends_us : now) + line_time_us(s->io.settings, done);
    }
    if (left_us != nullptr && timed && s->queue_ends_us > now) {
        const std::int64_t left = s->queue_ends_us - now;
        *left_us = left > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(left);
    }
    return done;
}

TTY32_API int32_t TTY32_CALL ttySetRs485(int32_t port, int32_t delay_before_ms, int32_t delay_after_ms, int32_t flags) {
    slot *s = open_slot(port);
    if (s == nullptr) {
        return -1;
    }
    if (delay_before_ms < 0 || delay_before_ms > TTY32_RS485_DELAY_MAX || delay_after_ms < 0 ||
        delay_after_ms > TTY32_RS485_DELAY_MAX || (flags & ~TTY32_RS485_RX_DURING_TX) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (s->lost != 0) {
        errno = s->lost;
        return -1;
    }
    const int error =
        s->ops->set_rs485(s->io, delay_before_ms, delay_after_ms, (flags & TTY32_RS485_RX_DURING_TX) != 0);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

TTY32_API int32_t TTY32_CALL ttySetObserver(int32_t port, tty32_observer fn, void *context) {
    slot *s = open_slot(port);
    if (s == nullptr) {
        return -1;
    }
    s->observer = fn;
    s->observer_context = fn != nullptr ? context : nullptr;
    return 0;
}

}  // extern "C"
