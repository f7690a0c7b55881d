// The interface between tty32's portable front (front.cpp) and the code that
// talks to one kind of port: a local serial device on POSIX or on Windows, or
// a network line. The front owns the slot table, every argument check, the
// receive buffer, the results and errno; a back end only opens, configures,
// reads, writes, drains, purges and waits, and reports what the OS said.
//
// Results of the back-end functions: a value >= 0 is success (a count where
// the function says so); a negative value is the errno of a failure of the
// device, negated. The front treats every such failure as the loss of the
// device: it remembers the errno and refuses the port's operations with it
// until the port is closed.
#ifndef TTY32_BACKEND_H
#define TTY32_BACKEND_H

#include <cstddef>
#include <cstdint>

#include <tty32.h>

#include "mode/line_mode.h"

namespace tty32 {

// At most this many ports are open at once; identifiers run from 0 to
// PORT_COUNT - 1 on every platform.
constexpr std::size_t PORT_COUNT = TTY32_PORT_MAX;

// Line settings of ttyOpenPortEx, checked by the front before a back end
// sees them: baud 50..12 000 000, data_bits 7 or 8, parity one of
// 'N' 'E' 'O' 'M' 'S', stop_bits 1 or 2, flags a set of TTY32_ flags.
struct line_settings {
    std::int32_t baud = 9600;
    std::int32_t data_bits = 8;
    char parity = 'N';
    std::int32_t stop_bits = 1;
    std::int32_t flags = 0;
};

// Bits one character takes on the line: start bit, data bits, parity bit
// and stop bits.
constexpr std::int32_t bits_per_character(const line_settings &settings) {
    return character_bits(line_mode{settings.data_bits, settings.parity, settings.stop_bits});
}

// What a back end keeps for one open port. `native` is the descriptor or
// handle; a back end that needs more keeps a table of its own indexed by
// `index`, the port's identifier.
struct port_io {
    std::intptr_t native = -1;
    std::size_t index = 0;
    line_settings settings{};
    // Set by open() for a device that has no line of its own (a
    // pseudo-terminal): the kernel takes written bytes at once, and only
    // the port's rate says when a line would be free again.
    bool no_line = false;
    // Set by open() when a drain that ends with 0 proves the transmit queue
    // empty, so that a transmit flush after it would discard nothing (a
    // UART after tcdrain, or a pseudo-terminal that waits the line time).
    // Not for a pseudo-terminal whose write ends at once, as its far end
    // may not have read the bytes yet, nor for a line whose far end queues
    // them.
    bool drain_empties = false;
    // Set by open() when one purge of both queues costs less than two: the
    // front may then put a transmit flush off until the next call, and
    // join it to a receive flush that comes next. Left false, a transmit
    // flush is done at once (a network line tells its far end).
    bool merge_flushes = false;
};

// The wake handle of a wait that has none, and the result of a wait that
// its wake handle ended.
constexpr std::intptr_t NO_WAKE = -1;
constexpr std::int32_t WOKEN = 2;

enum class queue_kind { transmit, receive, both };

struct backend {
    // Opens `device` with io.settings. 0, or a positive errno value (the
    // errno ttyOpenPortEx reports).
    int (*open)(port_io &io, const char *device);
    // Releases everything open() took. 0, or a positive errno value; the
    // port is closed either way.
    int (*close)(port_io &io);
    // Takes up to `size` received bytes without waiting: the number taken,
    // 0 when none wait, or -errno.
    std::int32_t (*read)(port_io &io, std::uint8_t *into, std::int32_t size);
    // Waits up to timeout_ms (negative: without limit) until a byte can be
    // read: 1 when one can, 0 when the time passed, or -errno. A back end
    // that sees the device fail during the wait may also return 1 when the
    // next read() reports the failure; it must not return 1 over and over
    // while reads find nothing. wake, unless NO_WAKE, is a handle of the
    // caller's (a descriptor that turns readable on POSIX, an event that is
    // set on Windows) that ends the wait with WOKEN when it is ready; the
    // back end never reads or resets it.
    std::int32_t (*wait_readable)(port_io &io, std::int32_t timeout_ms, std::intptr_t wake);
    // Hands up to `size` bytes to the device, waiting up to timeout_ms for
    // room: the number taken (0 when none could be within the time), or
    // -errno.
    std::int32_t (*write)(port_io &io, const std::uint8_t *data, std::int32_t size, std::int32_t timeout_ms);
    // Waits up to timeout_ms until the bytes handed over have left the
    // port: 0 when they have, 1 when the time passed first, or -errno.
    // line_left_us is the time the bytes still need on the line at the
    // port's settings, counted from the start of the write; a device
    // without a line waits that long.
    std::int32_t (*drain)(port_io &io, std::int64_t line_left_us, std::int32_t timeout_ms);
    // Discards what the device holds in a queue, or in both: 0, or -errno.
    std::int32_t (*purge)(port_io &io, queue_kind queue);
    // Switches the driver's RS-485 mode on with turnaround delays (checked
    // by the front: 0..TTY32_RS485_DELAY_MAX ms) and the receiver on or off
    // while sending. 0, or a positive errno: a refusal (ENOTTY, ENOTSUP),
    // which the front does not take for the loss of the device.
    int (*set_rs485)(port_io &io, std::int32_t before_ms, std::int32_t after_ms, bool rx_during_tx);
    // The handle a caller's event loop waits on until a byte can be read:
    // a descriptor that polls readable on POSIX, an event that is set on
    // Windows (where the back end starts the read that sets it). A handle
    // >= 0, or -errno (ENOTSUP where the port has none).
    std::intptr_t (*wait_handle)(port_io &io);
};

// A kind of port and the names it takes: a name that starts with `scheme`
// goes to `ops`. The last entry of the table has an empty scheme and takes
// every other name (a local device).
struct port_kind {
    const char *scheme;
    const backend *ops;
};

// The table of kinds, in the order the front tries them (port_kinds.cpp).
extern const port_kind PORT_KINDS[];
extern const std::size_t PORT_KIND_COUNT;

// The local serial device of this platform (posix/ or windows/).
extern const backend LOCAL_BACKEND;

// The latency timer of a local device in milliseconds, or -1 with errno
// (ENOENT when the device has none, ENOTTY where the OS shows none).
std::int32_t latency_timer_of(const char *device);

}  // namespace tty32

#endif  // TTY32_BACKEND_H
