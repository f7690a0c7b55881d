// The receiver's checks on a delivered body, and is_klov_packet.
#pragma once

#include <cstdint>

#include "codec/constants.hpp"

namespace klov::codec {

struct packet_decoder;

// The receiver's whole test of a delivered body (check_body: at least 4
// bytes and both sums): what parse_body accepts when the destination has
// room.
bool body_is_valid(const std::uint8_t *body, std::int32_t length);

struct body_header {
    std::int32_t address;
    std::int32_t type;
    std::int32_t sequence;
};

// Tests a body and copies its payload to destination. Returns the payload
// length (0 or more) and fills header, or -1 with nothing written. A body of
// fewer than 4 bytes is refused: no builder makes one.
std::int32_t parse_body(body_header &header, std::uint8_t *destination, std::int32_t destination_size,
                        const std::uint8_t *body, std::int32_t length);

// 1 when the bytes, with what buffer_decoder still holds, complete a body
// that passes parse_body; 0 otherwise. Nothing but buffer_decoder is
// written.
std::int32_t is_klov_packet(packet_decoder &buffer_decoder, const std::uint8_t *data, std::int32_t length);

}  // namespace klov::codec
