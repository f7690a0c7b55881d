// A line context: everything the library keeps for one serial line, in one
// record, so that lines are independent of each other and a reset is one
// assignment. Each member keeps the name the protocol gives it; the module
// that owns a member is the only writer.
//
// Every function of the master, the slave and the link takes the context it
// works on as its first argument. The thirteen exports work on one
// constant-initialised default context, `state`, which holds its starting
// values from the moment the image is loaded; only src/exports.cpp and the
// tests name it. klov_line_new allocates the others.
#pragma once

#include <klov32.h>

#include <atomic>
#include <cstdint>

#include "codec/decoder.hpp"
#include "link/port.hpp"
#include "link/timer.hpp"
#include "master/master.hpp"
#include "platform/platform.hpp"
#include "slave/slave.hpp"

namespace klov {

// An atomic member that keeps the context assignable (a reset is one
// assignment): the assignment copies the value. Only the line's own thread
// assigns a context, never while another thread may wake it.
template <class T>
struct shared_value : std::atomic<T> {
    constexpr shared_value(T value = T{}) noexcept : std::atomic<T>(value) {}
    shared_value(const shared_value &other) noexcept : std::atomic<T>(other.load()) {}
    shared_value &operator=(const shared_value &other) noexcept {
        this->store(other.load());
        return *this;
    }
};

struct line_context {
    master::master_record master_state;
    slave::slave_record slave_state;
    // Fed from the line's port by the link.
    codec::packet_decoder serial_decoder;
    // Fed from caller buffers by decode_buffer_packet.
    codec::packet_decoder buffer_decoder;
    link::timer_record link_timer;
    // Where the bytes go: a tty32 port or a transport of the caller's. The
    // default context is given its tty32 port anew by every export.
    link::line_port port;
    // Set by the link when a port call reports the device lost (a negative
    // result); cleared by the per-line calls before they start.
    bool device_lost = false;
    // True for the lines of the per-line calls: a write that takes fewer
    // bytes than asked is followed by the rest. The thirteen hand a packet
    // to the port in one write and do not look at its result.
    bool whole_writes = false;
    // True for lines on a tty32 port (klov_line_new): a packet goes into
    // the port's queue and the call returns (ttyQueueCommBlock); the
    // response timer counts from when its last byte has left the line. The
    // thirteen wait in the write until it has, as they always did.
    bool queued_writes = false;
    // The time until the last byte of the packet being written leaves the
    // line, as the queued writes of transmit_packet give it.
    std::int32_t queued_left_us = 0;
    // Set by the link when a packet could not be written whole (a write
    // took no byte of the rest); cleared as device_lost is.
    bool write_short = false;
    // Bytes taken from the port since the context was made, so that a wait
    // can tell a poll that made progress from one that took nothing.
    std::uint32_t bytes_taken = 0;
    // What the last klov_line_wait saw: whether its port said bytes were
    // waiting, and bytes_taken then, so that a port that says so but gives
    // none cannot turn a caller's poll-and-wait loop into a spin.
    bool wait_said_bytes = false;
    std::uint32_t bytes_taken_at_wait = 0;
    // Why the last per-line call failed or refused (KLOV_ERR_*).
    std::int32_t error = KLOV_ERR_NONE;
    // What the slave did with the last packet it took (KLOV_EVENT_NEW,
    // _REPEAT, _INIT, _DROPPED), 0 when the last call took none.
    std::int32_t packet_kind = 0;
    // Told of every frame and decision; none in the default context.
    klov_observer observer = nullptr;
    void *observer_context = nullptr;
    // True while the observer runs: a call it makes on its own line would
    // change the record under the call that told it, so such calls are
    // refused.
    bool telling = false;
    // The wake of klov_line_wake, the one member another thread may touch:
    // wake_requested is set by it and taken by the waits; wake_signal is
    // what it sets so that a wait in the kernel returns (NO_HANDLE until
    // the line's first wait makes its handle, and on the default context).
    shared_value<bool> wake_requested{false};
    shared_value<platform::os_handle> wake_signal{platform::NO_HANDLE};
    // The handle a wait gives the port, made by the line's first wait;
    // wake_failed when the system had none to give (the wake then still
    // ends a wait, but only when the port's own wait returns).
    platform::wake_handle wake{};
    bool wake_failed = false;
    // True while a function of the line's transport runs, for the same
    // reason: a call it makes on its own line is refused.
    bool in_port = false;
};

extern constinit line_context state;

}  // namespace klov
