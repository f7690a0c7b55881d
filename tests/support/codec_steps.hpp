// Steps of the codec that only the tests and the fuzz targets take: the
// decoder one byte at a time, and the two check sums of a body without the
// rest of the receiver's check. The library itself runs the decoder over a
// whole source (codec::decoder_run) and checks a body with codec::check_body.
#pragma once

#include <cstdint>

#include "codec/constants.hpp"
#include "codec/decoder.hpp"
#include "codec/fletcher.hpp"

namespace klov::testing {

// Takes one byte into decoder. Returns the length of the body it completes,
// or codec::NOT_COMPLETE.
inline std::int32_t decoder_step(codec::packet_decoder &decoder, std::uint8_t byte) {
    codec::decoder_registers r = codec::load_registers(decoder);
    const std::int32_t result = codec::step_registers(r, decoder.body.data(), byte);
    codec::store_registers(decoder, r);
    return result;
}

// True when both sums over the body, check bytes included, are multiples of
// 255, as they are for every body a correct builder makes. Unlike the
// receiver's check it does not refuse a body under 4 bytes; it refuses one
// longer than the decoder delivers (257 bytes).
inline bool check_body_sums(const std::uint8_t *body, std::int32_t length) {
    if (length > codec::MAX_RECEIVED_BODY) {
        return false;
    }
    const codec::fletcher_sums sums = codec::fletcher(body, length);
    return sums.first == 0 && sums.second == 0;
}

}  // namespace klov::testing
