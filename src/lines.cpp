// The per-line exports: each klov_line is one line context of its own,
// allocated once by klov_line_new or klov_line_new_custom, on which the
// same master and slave functions run as the thirteen exports run on the
// default context. These add the reason of every failure or refusal
// (klov_line_error) and the checks that the thirteen leave to the builder.
#include <klov32.h>

#include <algorithm>
#include <new>

#include "codec/constants.hpp"
#include "link/timer.hpp"
#include "link/transport.hpp"
#include "master/master.hpp"
#include "platform/platform.hpp"
#include "slave/slave.hpp"
#include "state.hpp"

struct klov_line {
    klov::line_context context;
};

// The size the header states.
static_assert(sizeof(klov_line) <= 3072, "klov32.h states a line's size: keep it true");

namespace {

using klov::line_context;

bool missing(const void *pointer, int32_t count) { return pointer == nullptr && count > 0; }

// A NULL line, or a line whose observer or transport is running: a call
// either makes on its own line gets the result of a NULL line and leaves
// the line (its reason too) as the call that is using it has it.
bool unusable(const klov_line *line) { return line == nullptr || line->context.telling || line->context.in_port; }

// Every call that does something starts with no reason and no port fault
// seen; the getters (klov_line_get_retries, klov_line_error,
// klov_line_packet_kind) leave the reason of the last such call.
line_context &begin(klov_line *line) {
    line_context &c = line->context;
    c.error = KLOV_ERR_NONE;
    c.device_lost = false;
    c.write_short = false;
    return c;
}

int32_t refuse(line_context &c, int32_t error, int32_t result) {
    c.error = error;
    return result;
}

bool pending(const line_context &c) { return c.master_state.tries_left != 0; }

// What a port call of this call reported: the device lost, or a packet the
// port did not take whole; KLOV_ERR_NONE when neither.
int32_t port_fault(const line_context &c) {
    if (c.device_lost) {
        return KLOV_ERR_DEVICE_LOST;
    }
    return c.write_short ? KLOV_ERR_WRITE : KLOV_ERR_NONE;
}

// A port fault ends the exchange at once: after a lost device no answer can
// come, and after a packet cut short the slave cannot take it; waiting for
// every timeout would only hide it.
int32_t port_failed(line_context &c, int32_t result) {
    c.master_state.tries_left = 0;
    return refuse(c, port_fault(c), result);
}

// The largest payload on the line: a packet holds 254 bytes, but no
// receiver takes more than 253, so a larger one could never be answered
// (the master's) or accepted (the slave's). The thirteen build it.
bool untakeable(int32_t length) { return length > KLOV_RECEIVE_PAYLOAD_MAX; }

// An exchange that ended without an accepted answer. An initialize that was
// answered, but only with data, failed for that reason, not for silence.
int32_t failed(line_context &c) {
    return refuse(c, c.master_state.answer_refused ? KLOV_ERR_NOT_ACKED : KLOV_ERR_NO_ANSWER, -1);
}

int32_t get_response(line_context &c, uint8_t *buffer, int32_t *length, int32_t buffer_size) {
    const bool was_pending = pending(c);
    const int32_t result = klov::master::get_response(c, buffer, length, buffer_size, true);
    if (result == 1) {
        return 1;
    }
    if (port_fault(c) != KLOV_ERR_NONE) {
        return port_failed(c, -1);
    }
    if (result == klov::master::ANSWER_TOO_LARGE) {
        return refuse(c, KLOV_ERR_SIZE, -1);
    }
    if (result < 0) {
        if (!was_pending) {
            return refuse(c, KLOV_ERR_NOT_PENDING, -1);
        }
        return failed(c);
    }
    return 0;
}

// Makes the line's wake handle on its first wait, on the waiting thread, so
// that lines that never wait hold no descriptor. The handle is published
// before the wait looks at wake_requested, and klov_line_wake sets the flag
// before it reads the handle, so a wake either finds the handle or is seen
// by the wait before it blocks.
void arm_wake(line_context &c) {
    if (c.wake.wait != klov::platform::NO_HANDLE || c.wake_failed) {
        return;
    }
    if (!klov::platform::wake_open(c.wake)) {
        c.wake_failed = true;
        return;
    }
    c.wake_signal.store(c.wake.signal);
}

// Takes a wake that klov_line_wake left: true once per wake, however many
// calls made it before it was taken.
bool take_wake(line_context &c) {
    if (!c.wake_requested.exchange(false)) {
        return false;
    }
    if (c.wake.wait != klov::platform::NO_HANDLE) {
        klov::platform::wake_reset(c.wake.wait);
    }
    return true;
}

// The exchange just sent (data or initialize) to its end: the poll, then the
// port's wait in the kernel until bytes come, the response timer runs out or
// klov_line_wake is called. The one exchange loop of the library:
// klov_line_exchange and klov_line_initialize both end here.
int32_t run_exchange(line_context &c, uint8_t *answer, int32_t *answer_length, int32_t answer_size, uint32_t timeout_ms,
                     int32_t retries) {
    // The whole exchange is bounded by (retries + 2) x timeout from here,
    // as the blocking initialize is: retries + 1 timeouts end it on a
    // silent line, and bytes that keep restarting the response timer
    // without completing an answer cannot hold the caller for ever.
    // A packet that went into the port's queue is still leaving the line:
    // each transmission's line time, the same for every one of them, comes
    // on top (the writes of the thirteen spend it before this point).
    const std::uint32_t began = klov::platform::tick_ms();
    const std::uint64_t transmissions = static_cast<std::uint64_t>(static_cast<std::uint32_t>(retries)) + 1u;
    const std::uint64_t wanted =
        (transmissions + 1u) * timeout_ms + transmissions * klov::link::timer_sending_ms(c.link_timer);
    const auto bound = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, UINT32_MAX));
    bool bytes_said_waiting = false;
    for (;;) {
        const std::uint32_t taken = c.bytes_taken;
        const int32_t result = get_response(c, answer, answer_length, answer_size);
        if (result != 0) {
            return result;
        }
        const std::uint32_t elapsed = klov::platform::tick_ms() - began;
        if (elapsed > bound) {
            c.master_state.tries_left = 0;
            return failed(c);
        }
        // A port that says bytes wait but gives none would turn the wait
        // into a spin: such a round sleeps a millisecond instead.
        if (bytes_said_waiting && c.bytes_taken == taken) {
            klov::platform::sleep_ms(1);
        }
        // Wait in the kernel until bytes come or the response timer runs
        // out, whichever is first.
        const std::uint32_t until = std::min(
            {klov::link::timer_remaining(c.link_timer), bound - elapsed + 1u, static_cast<std::uint32_t>(INT32_MAX)});
        const int32_t waiting = klov::link::wait_for_bytes(c, static_cast<int32_t>(until));
        if (waiting < 0 || c.device_lost) {
            return port_failed(c, -1);
        }
        // Woken: the exchange ends as klov_line_cancel ends it.
        if (take_wake(c)) {
            c.master_state.tries_left = 0;
            return refuse(c, KLOV_ERR_WOKEN, -1);
        }
        bytes_said_waiting = waiting > 0;
    }
}

}  // namespace

extern "C" {

KLOV32_API klov_line *KLOV32_CALL klov_line_new(int32_t port) {
    // tty32 identifiers are never negative; -1 is what a failed open gave.
    if (port < 0) {
        return nullptr;
    }
    auto *line = new (std::nothrow) klov_line{};
    if (line != nullptr) {
        line->context.port = klov::link::line_port::tty32(port);
        line->context.whole_writes = true;
        line->context.queued_writes = true;
    }
    return line;
}

namespace {

// Every function of the table is needed: the wait too, since
// klov_line_exchange waits through it.
bool complete(const klov_port_ops *ops) {
    return ops != nullptr && ops->available != nullptr && ops->read_byte != nullptr && ops->write != nullptr &&
           ops->flush != nullptr && ops->wait != nullptr;
}

// Puts the line on another port. What belongs to the old port goes: the
// frame being received from it, its loss, its rate as the writes showed it,
// a handle given for it. The master's and the slave's records stay (the
// sequence numbers of every address, the stored answer), and so does a
// pending exchange, which the next poll after its timer retransmits on the
// new port.
int32_t attach(line_context &c, const klov::link::line_port &port) {
    c.port = port;
    c.queued_writes = !port.custom;
    c.serial_decoder = klov::codec::packet_decoder{};
    c.link_timer.frame_ms = klov::link::UNSEEN_RATE_FRAME_MS;
    c.wait_said_bytes = false;
    return 1;
}

}  // namespace

KLOV32_API int32_t KLOV32_CALL klov_line_set_port(klov_line *line, int32_t port) {
    if (unusable(line)) {
        return 0;
    }
    line_context &c = begin(line);
    if (port < 0) {
        return refuse(c, KLOV_ERR_ARGUMENT, 0);
    }
    return attach(c, klov::link::line_port::tty32(port));
}

KLOV32_API int32_t KLOV32_CALL klov_line_set_transport(klov_line *line, const klov_port_ops *ops, void *io) {
    if (unusable(line)) {
        return 0;
    }
    line_context &c = begin(line);
    if (!complete(ops)) {
        return refuse(c, KLOV_ERR_ARGUMENT, 0);
    }
    return attach(c, klov::link::line_port::transport(*ops, io));
}

KLOV32_API int32_t KLOV32_CALL klov_line_port(const klov_line *line) {
    if (line == nullptr || line->context.port.custom) {
        return -1;
    }
    return line->context.port.tty;
}

KLOV32_API klov_line *KLOV32_CALL klov_line_new_custom(const klov_port_ops *ops, void *io) {
    if (!complete(ops)) {
        return nullptr;
    }
    auto *line = new (std::nothrow) klov_line{};
    if (line != nullptr) {
        // The table is copied: the caller's may go away.
        line->context.port = klov::link::line_port::transport(*ops, io);
        line->context.whole_writes = true;
    }
    return line;
}

KLOV32_API void KLOV32_CALL klov_line_free(klov_line *line) {
    // Freed from its own observer or transport, the line would be gone
    // under the call that is using it.
    if (!unusable(line)) {
        klov::platform::wake_close(line->context.wake);
        delete line;
    }
}

KLOV32_API int32_t KLOV32_CALL klov_line_set_observer(klov_line *line, klov_observer fn, void *context) {
    // Allowed from the observer itself (one that removes itself): the
    // call that tells it has read the observer already.
    if (line == nullptr) {
        return 0;
    }
    line->context.observer = fn;
    line->context.observer_context = fn != nullptr ? context : nullptr;
    return 1;
}

KLOV32_API int32_t KLOV32_CALL klov_line_error(const klov_line *line) {
    return line != nullptr ? line->context.error : KLOV_ERR_ARGUMENT;
}

KLOV32_API const char *KLOV32_CALL klov_error_text(int32_t error) {
    switch (error) {
    case KLOV_ERR_NONE:
        return "no error";
    case KLOV_ERR_NO_ANSWER:
        return "no answer from the slave";
    case KLOV_ERR_DEVICE_LOST:
        return "the device was lost";
    case KLOV_ERR_BUSY:
        return "an exchange is still pending";
    case KLOV_ERR_TOO_LONG:
        return "the payload does not fit a packet";
    case KLOV_ERR_ARGUMENT:
        return "invalid argument";
    case KLOV_ERR_NOT_PENDING:
        return "no exchange is pending";
    case KLOV_ERR_CHECK:
        return "bad check sums";
    case KLOV_ERR_ADDRESS:
        return "for another address";
    case KLOV_ERR_SIZE:
        return "payload larger than the buffer";
    case KLOV_ERR_TYPE:
        return "packet type not taken here";
    case KLOV_ERR_SEQUENCE:
        return "another sequence number";
    case KLOV_ERR_FLUSHED:
        return "cut short by a flush";
    case KLOV_ERR_NOT_ACKED:
        return "answered with data instead of an acknowledgement";
    case KLOV_ERR_WOKEN:
        return "woken by klov_line_wake";
    case KLOV_ERR_WRITE:
        return "the port did not take the whole packet";
    default:
        return "unknown error";
    }
}

// ---- master ------------------------------------------------------------

KLOV32_API int32_t KLOV32_CALL klov_line_send_data(klov_line *line, int32_t address, uint32_t timeout_ms,
                                                   int32_t retries, const uint8_t *data, int32_t length) {
    if (unusable(line)) {
        return 0;
    }
    line_context &c = begin(line);
    // Refused before an address is selected: no sequence number is used up.
    // A negative retry count would leave no exchange pending (-1) or one
    // that retransmits for weeks (-2 and below).
    if (missing(data, length) || length < 0 || retries < 0) {
        return refuse(c, KLOV_ERR_ARGUMENT, 0);
    }
    if (untakeable(length)) {
        return refuse(c, KLOV_ERR_TOO_LONG, 0);
    }
    if (pending(c)) {
        return refuse(c, KLOV_ERR_BUSY, 0);
    }
    if (klov::master::send_data(c, address, timeout_ms, retries, data, length) != 1) {
        return refuse(c, KLOV_ERR_TOO_LONG, 0);
    }
    return port_fault(c) != KLOV_ERR_NONE ? port_failed(c, 0) : 1;
}

KLOV32_API int32_t KLOV32_CALL klov_line_get_response(klov_line *line, uint8_t *buffer, int32_t *length,
                                                      int32_t buffer_size) {
    if (unusable(line)) {
        return -1;
    }
    line_context &c = begin(line);
    if (length == nullptr || missing(buffer, buffer_size)) {
        return refuse(c, KLOV_ERR_ARGUMENT, -1);
    }
    return get_response(c, buffer, length, buffer_size);
}

KLOV32_API int32_t KLOV32_CALL klov_line_get_retries(klov_line *line, int32_t reset) {
    if (unusable(line)) {
        return -1;
    }
    // A getter: the reason of the last call stays, so that a caller can
    // read the count and then why the exchange failed.
    return klov::master::get_retries(line->context, reset);
}

KLOV32_API int32_t KLOV32_CALL klov_line_send_init(klov_line *line, int32_t address, uint32_t timeout_ms,
                                                   int32_t retries) {
    if (unusable(line)) {
        return 0;
    }
    line_context &c = begin(line);
    if (retries < 0) {
        return refuse(c, KLOV_ERR_ARGUMENT, 0);
    }
    // Unlike klov_master_initialize, a pending exchange is not abandoned:
    // one exchange at a time, as for data.
    if (pending(c)) {
        return refuse(c, KLOV_ERR_BUSY, 0);
    }
    klov::master::start_init(c, address, timeout_ms, retries);
    return port_fault(c) != KLOV_ERR_NONE ? port_failed(c, 0) : 1;
}

KLOV32_API int32_t KLOV32_CALL klov_line_exchange(klov_line *line, int32_t address, const uint8_t *data, int32_t length,
                                                  uint8_t *answer, int32_t *answer_length, int32_t answer_size,
                                                  uint32_t timeout_ms, int32_t retries) {
    if (unusable(line)) {
        return -1;
    }
    line_context &c = begin(line);
    if (answer_length == nullptr || missing(answer, answer_size)) {
        return refuse(c, KLOV_ERR_ARGUMENT, -1);
    }
    // A wake that came before the call ends it before anything is sent.
    arm_wake(c);
    if (take_wake(c)) {
        return refuse(c, KLOV_ERR_WOKEN, -1);
    }
    if (klov_line_send_data(line, address, timeout_ms, retries, data, length) != 1) {
        return -1;
    }
    return run_exchange(c, answer, answer_length, answer_size, timeout_ms, retries);
}

KLOV32_API int32_t KLOV32_CALL klov_line_initialize(klov_line *line, int32_t address, uint32_t timeout_ms,
                                                    int32_t retries) {
    if (unusable(line)) {
        return -1;
    }
    line_context &c = begin(line);
    arm_wake(c);
    if (take_wake(c)) {
        return refuse(c, KLOV_ERR_WOKEN, -1);
    }
    if (klov_line_send_init(line, address, timeout_ms, retries) != 1) {
        return -1;
    }
    // An initialize is answered without payload: no room is needed.
    std::int32_t answer_length = 0;
    return run_exchange(c, nullptr, &answer_length, 0, timeout_ms, retries);
}

KLOV32_API int32_t KLOV32_CALL klov_line_wait(klov_line *line, int32_t max_ms) {
    if (unusable(line)) {
        return -1;
    }
    line_context &c = begin(line);
    if (max_ms < 0) {
        return refuse(c, KLOV_ERR_ARGUMENT, -1);
    }
    arm_wake(c);
    if (take_wake(c)) {
        return refuse(c, KLOV_ERR_WOKEN, 0);
    }
    // The same guard as klov_line_exchange's: bytes said waiting at the
    // last wait and none taken since sleep a millisecond instead of a spin.
    if (c.wait_said_bytes && c.bytes_taken == c.bytes_taken_at_wait) {
        klov::platform::sleep_ms(1);
    }
    auto until = static_cast<std::uint32_t>(max_ms);
    if (pending(c)) {
        until = std::min(until, klov::link::timer_remaining(c.link_timer));
    }
    const int32_t waiting = klov::link::wait_for_bytes(c, static_cast<int32_t>(until));
    c.wait_said_bytes = waiting > 0;
    c.bytes_taken_at_wait = c.bytes_taken;
    if (waiting < 0 || c.device_lost) {
        return refuse(c, KLOV_ERR_DEVICE_LOST, -1);
    }
    if (take_wake(c)) {
        return refuse(c, KLOV_ERR_WOKEN, 0);
    }
    return waiting;
}

KLOV32_API intptr_t KLOV32_CALL klov_line_handle(klov_line *line) {
    if (unusable(line)) {
        return -1;
    }
    // A getter: the reason of the last call stays, unless the device is
    // found lost, which it reports.
    line_context &c = line->context;
    c.device_lost = false;
    klov::platform::os_handle handle = klov::platform::NO_HANDLE;
    klov::link::port_wait_handle(c, &handle);
    if (c.device_lost) {
        return refuse(c, KLOV_ERR_DEVICE_LOST, -1);
    }
    return handle;
}

KLOV32_API int32_t KLOV32_CALL klov_line_timeout(klov_line *line) {
    if (unusable(line)) {
        return -1;
    }
    // A getter: the reason of the last call stays (an event loop asks
    // before every wait, and would wipe why the exchange failed).
    line_context &c = line->context;
    // Bytes that waiting on the handle would miss, and a lost device, whose
    // report the due call gives, are due now.
    klov::platform::os_handle handle = klov::platform::NO_HANDLE;
    if (klov::link::port_wait_handle(c, &handle) != 0) {
        return 0;
    }
    // A pending exchange's next deadline is its response timer: at its end
    // the due call retransmits or ends the exchange. A timer that never runs
    // out (a timeout of 2^32 - 1 ms) is no deadline.
    if (!pending(c)) {
        return -1;
    }
    const std::uint32_t left = klov::link::timer_remaining(c.link_timer);
    if (left == UINT32_MAX) {
        return -1;
    }
    return static_cast<int32_t>(std::min<std::uint32_t>(left, INT32_MAX));
}

KLOV32_API int32_t KLOV32_CALL klov_line_set_handle(klov_line *line, intptr_t handle) {
    if (unusable(line)) {
        return 0;
    }
    line_context &c = begin(line);
    // A tty32 port has its own handle.
    if (!c.port.custom || handle < -1) {
        return refuse(c, KLOV_ERR_ARGUMENT, 0);
    }
    c.port.handle = handle;
    return 1;
}

KLOV32_API int32_t KLOV32_CALL klov_line_wake(klov_line *line) {
    // Safe from any thread while the line exists: only the atomic flag and
    // the handle are touched (not even the observer's guard, which is the
    // line's own thread's). A wake with no wait running is kept for the
    // next one.
    if (line == nullptr) {
        return 0;
    }
    line_context &c = line->context;
    c.wake_requested.store(true);
    const klov::platform::os_handle signal = c.wake_signal.load();
    if (signal != klov::platform::NO_HANDLE) {
        klov::platform::wake_set(signal);
    }
    return 1;
}

KLOV32_API int32_t KLOV32_CALL klov_line_cancel(klov_line *line) {
    if (unusable(line)) {
        return 0;
    }
    line_context &c = begin(line);
    if (!pending(c)) {
        return 0;
    }
    // Nothing is sent. The sequence number the exchange used stays used, so
    // the next exchange with that slave is new data to it, whether or not
    // the cancelled packet reached it.
    c.master_state.tries_left = 0;
    return 1;
}

// ---- slave -------------------------------------------------------------

KLOV32_API int32_t KLOV32_CALL klov_line_slave_initialize(klov_line *line, int32_t address) {
    if (unusable(line)) {
        return 0;
    }
    return klov::slave::slave_initialize(begin(line), address);
}

KLOV32_API int32_t KLOV32_CALL klov_line_get_data(klov_line *line, uint8_t *buffer, int32_t *length,
                                                  int32_t buffer_size) {
    if (unusable(line)) {
        return 0;
    }
    line_context &c = begin(line);
    if (length == nullptr || missing(buffer, buffer_size)) {
        return refuse(c, KLOV_ERR_ARGUMENT, 0);
    }
    const int32_t result = klov::slave::get_data(c, buffer, length, buffer_size);
    // A lost device, or a repeat's answer the port did not take whole.
    if (result == 0 && port_fault(c) != KLOV_ERR_NONE) {
        return refuse(c, port_fault(c), 0);
    }
    return result;
}

KLOV32_API int32_t KLOV32_CALL klov_line_send_response(klov_line *line, const uint8_t *data, int32_t length) {
    if (unusable(line)) {
        return 0;
    }
    line_context &c = begin(line);
    // Refused before a build: the stored answer stays.
    if (missing(data, length) || length < 0) {
        return refuse(c, KLOV_ERR_ARGUMENT, 0);
    }
    if (untakeable(length)) {
        klov::slave::refuse_answer(c);
        return refuse(c, KLOV_ERR_TOO_LONG, 0);
    }
    const int32_t sent = klov::slave::send_response(c, data, length);
    if (sent == 0) {
        return refuse(c, KLOV_ERR_TOO_LONG, 0);
    }
    // The answer is stored whole for repeats, whatever the port took.
    return port_fault(c) != KLOV_ERR_NONE ? refuse(c, port_fault(c), 0) : sent;
}

KLOV32_API int32_t KLOV32_CALL klov_line_validate_data(klov_line *line, uint8_t *buffer, int32_t *length,
                                                       int32_t buffer_size) {
    if (unusable(line)) {
        return 0;
    }
    line_context &c = begin(line);
    if (length == nullptr || missing(buffer, *length) || missing(buffer, buffer_size)) {
        return refuse(c, KLOV_ERR_ARGUMENT, 0);
    }
    return klov::slave::validate_data(c, buffer, length, buffer_size);
}

KLOV32_API int32_t KLOV32_CALL klov_line_build_response(klov_line *line, const uint8_t *data, int32_t length,
                                                        uint8_t *output) {
    if (unusable(line)) {
        return 0;
    }
    line_context &c = begin(line);
    if (output == nullptr || missing(data, length) || length < 0) {
        return refuse(c, KLOV_ERR_ARGUMENT, 0);
    }
    if (untakeable(length)) {
        klov::slave::refuse_answer(c);
        return refuse(c, KLOV_ERR_TOO_LONG, 0);
    }
    const int32_t built = klov::slave::build_response(c, data, length, output);
    return built != 0 ? built : refuse(c, KLOV_ERR_TOO_LONG, 0);
}

KLOV32_API int32_t KLOV32_CALL klov_line_packet_kind(const klov_line *line) {
    return line != nullptr ? line->context.packet_kind : 0;
}

}  // extern "C"
