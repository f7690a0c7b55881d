#include "codec/parser.hpp"

#include <cstring>

#include "codec/decoder.hpp"

namespace klov::codec {

bool check_body_sum(const std::uint8_t *body, std::int32_t length) {
    std::uint32_t sum = 0;
    for (std::int32_t i = 0; i < length; ++i) {
        sum += body[i];
    }
    return sum % 255 == 0;
}

bool body_is_valid(const std::uint8_t *body, std::int32_t length) {
    // A body of 0 or 1 byte has no header of its own; it is not a packet.
    return length >= 2 && check_body_sum(body, length);
}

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

std::int32_t is_klov_packet(const std::uint8_t *data, std::int32_t length) {
    // A longer input is cut to its first 512 bytes, as everywhere else.
    const run_result run = decode_buffer_packet(data, length);
    if (run.length < 0) {
        return 0;
    }
    // The same test as parse_body with room for any payload, without the
    // copy: the payload is not handed out.
    return body_is_valid(run.body, run.length) ? 1 : 0;
}

}  // namespace klov::codec
