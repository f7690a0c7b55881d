// The stream decoder: recovers packet bodies from received bytes, removing
// the delimiters and the DLE doubling, one byte at a time.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>

#include "codec/constants.hpp"

namespace klov::codec {

struct packet_decoder {
    // The last byte taken was a DLE that is not the second half of a pair.
    bool escape_pending = false;
    // A DLE STX has been taken and no DLE ETX or the length limit has ended
    // the body since.
    bool in_packet = false;
    // Bytes stored in body, 0 to 257 between steps.
    std::int32_t length = 0;
    std::array<std::uint8_t, kMaxSentBody> body{};
};

// Fed from the serial port by the link.
extern packet_decoder serial_decoder;
// Fed from caller buffers by decode_buffer_packet.
extern packet_decoder buffer_decoder;

inline constexpr std::int32_t kNotComplete = -1;

// Takes one byte. Returns the length of the body it completes, or
// kNotComplete.
std::int32_t decoder_step(packet_decoder &decoder, std::uint8_t byte);

struct RunResult {
    // The body's length, or -1 when the source ran dry first.
    std::int32_t length;
    // With -1: whether any byte was taken before the source ran dry.
    bool took_bytes;
    // With a length: the decoder's own body, valid until its next byte.
    const std::uint8_t *body;
};

// A byte source yields values 0 to 255, or -1 when no byte is available.
// restart() gives the first byte of a run, next() every later one.
template <typename Source>
concept ByteSource = requires(Source source) {
    { source.restart() } -> std::same_as<std::int32_t>;
    { source.next() } -> std::same_as<std::int32_t>;
};

// Feeds the decoder until a body completes or the source yields -1. Bytes
// behind a completed body are not requested.
template <ByteSource Source>
RunResult decoder_run(packet_decoder &decoder, Source &source) {
    std::int32_t byte = source.restart();
    if (byte < 0) {
        return {-1, false, nullptr};
    }
    for (;;) {
        const std::int32_t length = decoder_step(decoder, static_cast<std::uint8_t>(byte));
        if (length != kNotComplete) {
            return {length, true, decoder.body.data()};
        }
        byte = source.next();
        if (byte < 0) {
            return {-1, true, nullptr};
        }
    }
}

// The caller's bytes as the source of buffer_decoder: each cell holds a byte
// as 0 to 255, and every cell behind the bytes holds -1.
extern std::array<std::int32_t, kPacketBufferSize> input_cells;
extern std::int32_t input_index;

// Runs buffer_decoder over the first length bytes of data. Only the first
// 512 bytes of a longer input are taken, since that is all input_cells
// holds. Returns the first completed body's length with *body_out pointing
// to it, or -1.
RunResult decode_buffer_packet(const std::uint8_t *data, std::int32_t length);

}  // namespace klov::codec
