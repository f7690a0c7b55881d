// The library's only contact with the serial port: sending a packet and
// feeding received bytes into serial_decoder.
#pragma once

#include <cstdint>

namespace klov::link {

// Flushes both queues of the port, writes the packet in one call and logs it
// as sent. Nothing is reported: a packet handed to the port counts as sent.
void transmit_packet(std::int32_t port, const std::uint8_t *data, std::int32_t length);

// The next received byte, 0 to 255, or -1 when none is waiting or the port
// reports a lost device (a negative count).
std::int32_t read_port_byte(std::int32_t port);

// Feeds the waiting bytes into serial_decoder until one body completes.
// Returns its length with *body_out pointing into serial_decoder (valid until
// the next poll), or -1. A poll that took bytes of a packet being received
// (after its DLE STX) without completing a body restarts the response timer,
// within the timer's budget of packet bytes; stray bytes outside a packet
// leave it alone.
std::int32_t poll_serial_packet(std::int32_t port, const std::uint8_t **body_out);

}  // namespace klov::link
