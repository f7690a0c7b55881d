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
    std::array<std::uint8_t, MAX_SENT_BODY> body{};
};

inline constexpr std::int32_t NOT_COMPLETE = -1;
// From a step that tells overlong bodies: the byte stored was a body's
// 258th, and the body (still in the decoder's buffer) is dropped.
inline constexpr std::int32_t OVERLONG = -2;

// The scalar part of a decoder, held in locals while a run takes bytes, so
// that storing a body byte cannot force the compiler to reload it.
struct decoder_registers {
    bool escape_pending;
    bool in_packet;
    std::int32_t length;
};

// One byte through the transitions. Returns the length of the body it
// completes, or NOT_COMPLETE; with TellOverlong, OVERLONG for the byte that
// drops a body at the limit (the limit reached outside a body stays
// NOT_COMPLETE).
template <bool TellOverlong = false>
inline std::int32_t step_registers(decoder_registers &d, std::uint8_t *body, std::uint8_t byte) {
    auto store = [&d, body](std::uint8_t b) { body[d.length++] = b; };
    if (!d.escape_pending) {
        if (byte == DLE) {
            d.escape_pending = true;
        } else {
            // Bytes outside a body are stored too; the next DLE STX drops them.
            store(byte);
        }
    } else if (byte == STX) {
        d.length = 0;
        d.in_packet = true;
        d.escape_pending = false;
    } else if (byte == ETX && d.in_packet) {
        const std::int32_t length = d.length;
        d.length = 0;
        d.in_packet = false;
        d.escape_pending = false;
        return length;
    } else if (byte == DLE) {
        store(DLE);
        d.escape_pending = false;
    } else {
        // A DLE ETX outside a body, or a DLE before any other byte: both
        // bytes are dropped.
        d.escape_pending = false;
    }
    // A body is dropped the moment its 258th byte is stored.
    if (d.length >= MAX_SENT_BODY) {
        if constexpr (TellOverlong) {
            const std::int32_t result = d.in_packet ? OVERLONG : NOT_COMPLETE;
            d.length = 0;
            d.in_packet = false;
            return result;
        } else {
            d.length = 0;
            d.in_packet = false;
        }
    }
    return NOT_COMPLETE;
}

inline decoder_registers load_registers(const packet_decoder &d) { return {d.escape_pending, d.in_packet, d.length}; }

inline void store_registers(packet_decoder &d, const decoder_registers &r) {
    d.escape_pending = r.escape_pending;
    d.in_packet = r.in_packet;
    d.length = r.length;
}

struct run_result {
    // The body's length, or -1 when the source ran dry first.
    std::int32_t length;
    // With a length: the decoder's own body, valid until its next byte.
    const std::uint8_t *body;
    // The bytes taken that left the decoder inside a packet (from the STX of
    // a DLE STX on): the bytes of a packet being received, not stray ones.
    std::int32_t packet_bytes = 0;
    // With -1, from a run that stops at overlong bodies: the run stopped at
    // the byte that dropped a body at the limit; body holds its
    // MAX_SENT_BODY bytes until the decoder's next byte.
    bool overlong = false;
};

// A byte source yields values 0 to 255, or -1 when no byte is available.
// restart() gives the first byte of a run, next() every later one.
template <typename Source>
concept byte_source = requires(Source source) {
    { source.restart() } -> std::same_as<std::int32_t>;
    { source.next() } -> std::same_as<std::int32_t>;
};

// Feeds the decoder until a body completes or the source yields -1, and
// with StopAtOverlong also at the byte that drops a body at the limit. Bytes
// behind the byte it stops at are not requested, so a caller that stopped
// at an overlong body runs it again over the same source.
template <bool StopAtOverlong = false, byte_source Source>
run_result decoder_run(packet_decoder &decoder, Source &source) {
    std::int32_t byte = source.restart();
    if (byte < 0) {
        return {-1, nullptr};
    }
    decoder_registers r = load_registers(decoder);
    std::uint8_t *const body = decoder.body.data();
    std::int32_t packet_bytes = 0;
    for (;;) {
        const std::int32_t length = step_registers<StopAtOverlong>(r, body, static_cast<std::uint8_t>(byte));
        if (length != NOT_COMPLETE) {
            store_registers(decoder, r);
            if (StopAtOverlong && length == OVERLONG) {
                // The dropping byte leaves the decoder outside a packet.
                return {-1, body, packet_bytes, true};
            }
            return {length, body, packet_bytes + 1};
        }
        packet_bytes += r.in_packet ? 1 : 0;
        byte = source.next();
        if (byte < 0) {
            store_registers(decoder, r);
            return {-1, nullptr, packet_bytes};
        }
    }
}

// Runs a line's buffer_decoder over the first length bytes of data.
// Only the first 512 bytes of a longer input are taken, as a caller buffer
// holds no more. Returns the first completed body's length with its body
// (the decoder's own), or -1; bytes behind a completed body are not taken.
run_result decode_buffer_packet(packet_decoder &buffer_decoder, const std::uint8_t *data, std::int32_t length);

}  // namespace klov::codec
