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
inline constexpr std::int32_t kPacketBufferSize = KLOV_PACKET_MAX;

// The builder sends bodies of up to 258 bytes (payload 254).
inline constexpr std::int32_t kMaxSentBody = 258;
inline constexpr std::int32_t kMaxSentPayload = kMaxSentBody - 4;

// The decoder drops a body the moment its 258th byte is stored, so the
// longest body it delivers has 257 bytes (payload 253).
inline constexpr std::int32_t kMaxReceivedBody = kMaxSentBody - 1;
inline constexpr std::int32_t kMaxReceivedPayload = kMaxReceivedBody - 4;
static_assert(kMaxSentPayload == KLOV_PAYLOAD_MAX && kMaxReceivedPayload == KLOV_RECEIVE_PAYLOAD_MAX,
              "the public size constants match the codec's");

// The header (address byte, control byte) and the two check bytes.
inline constexpr std::int32_t kBodyOverhead = 4;
// DLE STX in front and DLE ETX behind.
inline constexpr std::int32_t kFrameOverhead = 4;

}  // namespace klov::codec
