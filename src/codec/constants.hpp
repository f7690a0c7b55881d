// Protocol constants shared by the builder and the decoder.
#pragma once

#include <cstdint>

#include "klov32.h"

namespace klov::codec {

inline constexpr std::uint8_t DLE = 0x10;
inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t ETX = 0x03;

// Every packet buffer of the library, and every caller buffer it reads from,
// holds at most this many bytes.
inline constexpr std::int32_t PACKET_BUFFER_SIZE = KLOV_PACKET_MAX;

// The builder sends bodies of up to 258 bytes (payload 254).
inline constexpr std::int32_t MAX_SENT_BODY = 258;
inline constexpr std::int32_t MAX_SENT_PAYLOAD = MAX_SENT_BODY - 4;

// The decoder drops a body the moment its 258th byte is stored, so the
// longest body it delivers has 257 bytes (payload 253).
inline constexpr std::int32_t MAX_RECEIVED_BODY = MAX_SENT_BODY - 1;
inline constexpr std::int32_t MAX_RECEIVED_PAYLOAD = MAX_RECEIVED_BODY - 4;
static_assert(MAX_SENT_PAYLOAD == KLOV_PAYLOAD_MAX && MAX_RECEIVED_PAYLOAD == KLOV_RECEIVE_PAYLOAD_MAX,
              "the public size constants match the codec's");

// The header (address byte, control byte) and the two check bytes.
inline constexpr std::int32_t BODY_OVERHEAD = 4;
// DLE STX in front and DLE ETX behind.
inline constexpr std::int32_t FRAME_OVERHEAD = 4;

}  // namespace klov::codec
