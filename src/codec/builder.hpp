// The packet builder: address byte, control byte and payload framed as
// DLE STX, body with Fletcher check bytes and doubled DLE bytes, DLE ETX.
#pragma once

#include <cstdint>

#include "codec/constants.hpp"

namespace klov::codec {

// Writes C0 and C1 over the first count bytes of body at positions count and
// count + 1. Returns count + 2, or -1 with nothing written when count + 2
// exceeds capacity.
std::int32_t append_check_bytes(std::uint8_t *body, std::int32_t count, std::int32_t capacity);

// Doubles, in place, every byte equal to escape among the first count bytes
// of body. Returns the new count, or -1 when count exceeds 258 or the doubled
// body would exceed capacity. A count of 0 or less is returned unchanged.
std::int32_t stuff_escapes(std::uint8_t *body, std::int32_t count, std::int32_t capacity, std::uint8_t escape);

// Builds a packet into output. Returns its length (8 to output_size) or -1.
// Nothing is ever written at or beyond output_size.
std::int32_t make_packet(std::int32_t address, std::int32_t type, std::int32_t sequence, const std::uint8_t *data,
                         std::int32_t length, std::uint8_t *output, std::int32_t output_size);

}  // namespace klov::codec
