// The library's only contact with a line's port: sending a packet, feeding
// received bytes into the line's serial_decoder, and waiting for bytes.
#pragma once

#include <cstdint>

#include "platform/platform.hpp"

namespace klov {
struct line_context;
}

namespace klov::link {

// Flushes both queues of the line's port, writes the packet and logs it as
// sent. For the thirteen nothing is reported: a packet handed to the port in
// one write counts as sent. A line with whole_writes writes the rest after a
// short write and sets line.write_short when the port took no byte of a
// rest; its log record and event hold the bytes the port took. A port that
// reports its device lost sets line.device_lost. attempt is the master's
// retransmission count, told to the observer.
void transmit_packet(line_context &line, const std::uint8_t *data, std::int32_t length, std::int32_t attempt = 0);

// The next received byte, 0 to 255, or -1 when none is waiting or the port
// reports a lost device (a negative count, or a negative read of a
// transport; line.device_lost is set then).
std::int32_t read_port_byte(line_context &line);

// Feeds the waiting bytes into the line's serial_decoder until one body
// completes, at most 1024 of them per call (a port that never runs dry ends
// the call there). Returns its length with *body_out pointing into serial_decoder
// (valid until the next poll), or -1. A poll that took bytes of a packet
// being received (after its DLE STX) without completing a body restarts the
// response timer, within the timer's budget of packet bytes; stray bytes
// outside a packet leave it alone.
std::int32_t poll_serial_packet(line_context &line, const std::uint8_t **body_out);

// Waits in the kernel, at most timeout_ms, until a byte waits at the port.
// The bytes waiting then, 0 when the time passed, -1 when the device is lost
// (line.device_lost is set then). A port whose wait gave 0 early is slept
// out, up to 10 ms of the rest, so that no loop over this call spins.
std::int32_t wait_for_bytes(line_context &line, std::int32_t timeout_ms);

// What an event loop waits on for the line's port: bytes already waiting
// where waiting on a handle would miss them (in tty32's buffer, or the count
// of a custom transport without a handle), a count > 0; 0 with *handle the
// port's handle (NO_HANDLE when it has none); -1 when the device is lost
// (line.device_lost is set then).
std::int32_t port_wait_handle(line_context &line, platform::os_handle *handle);

}  // namespace klov::link
