#include "codec/parser.hpp"

#include <cstring>

#include "codec/decoder.hpp"
#include "codec/fletcher.hpp"

namespace klov::codec {

bool body_is_valid(const std::uint8_t *body, std::int32_t length) { return check_body(body, length).ok(); }

std::int32_t parse_body(body_header &header, std::uint8_t *destination, std::int32_t destination_size,
                        const std::uint8_t *body, std::int32_t length) {
    if (!body_is_valid(body, length)) {
        return -1;
    }
    const std::int32_t payload = length - BODY_OVERHEAD;
    if (destination_size < payload) {
        return -1;
    }
    header.address = body[0];
    header.sequence = body[1] >> 4;
    header.type = body[1] & 0x0F;
    if (payload <= 0) {
        return 0;
    }
    std::memcpy(destination, body + 2, static_cast<std::size_t>(payload));
    return payload;
}

std::int32_t is_klov_packet(packet_decoder &buffer_decoder, const std::uint8_t *data, std::int32_t length) {
    // A longer input is cut to its first 512 bytes, as everywhere else.
    const run_result run = decode_buffer_packet(buffer_decoder, data, length);
    if (run.length < 0) {
        return 0;
    }
    // The same test as parse_body with room for any payload, without the
    // copy: the payload is not handed out.
    return body_is_valid(run.body, run.length) ? 1 : 0;
}

}  // namespace klov::codec
