#include "codec/parser.hpp"

#include <algorithm>
#include <cstring>

#include "codec/decoder.hpp"

namespace klov::codec {

std::array<std::uint8_t, kPacketBufferSize> probe_area{};

bool check_body_sum(const std::uint8_t *body, std::int32_t length) {
    std::uint32_t sum = 0;
    for (std::int32_t i = 0; i < length; ++i) {
        sum += body[i];
    }
    return sum % 255 == 0;
}

std::int32_t parse_body(BodyHeader &header, std::uint8_t *destination, std::int32_t destination_size,
                        const std::uint8_t *body, std::int32_t length) {
    // A body of 0 or 1 byte has no header of its own; it is not a packet.
    if (length < 2 || !check_body_sum(body, length)) {
        return -1;
    }
    const std::int32_t payload = length - kBodyOverhead;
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
    // probe_area holds 512 bytes: a longer input is cut to its first 512.
    const std::int32_t count = std::clamp(length, 0, kPacketBufferSize);
    std::copy(data, data + count, probe_area.begin());
    const RunResult run = decode_buffer_packet(probe_area.data(), count);
    if (run.length < 0) {
        return 0;
    }
    BodyHeader header{};
    return parse_body(header, probe_area.data(), kPacketBufferSize, run.body, run.length) >= 0 ? 1 : 0;
}

}  // namespace klov::codec
