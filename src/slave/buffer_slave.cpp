#include <klov32.h>

#include <cstring>

#include "codec/decoder.hpp"
#include "codec/parser.hpp"
#include "slave/slave.hpp"
#include "state.hpp"

namespace klov::slave {

std::int32_t validate_data(line_context &line, std::uint8_t *buffer, std::int32_t *length, std::int32_t buffer_size) {
    slave_record &s = line.slave_state;
    // Only the first 512 bytes of a longer input are taken.
    const codec::run_result run = codec::decode_buffer_packet(line.buffer_decoder, buffer, *length);
    if (run.length < 0) {
        return 0;
    }
    // Every received byte has been taken by now, so the payload may
    // overwrite them.
    codec::body_header header{};
    const std::int32_t payload = codec::parse_body(header, buffer, buffer_size, run.body, run.length);
    if (payload < 0 || header.address != s.address) {
        return 0;
    }
    switch (header.type) {
    case TYPE_INIT:
        s.last_sequence = 0;
        break;
    case TYPE_DATA:
    case TYPE_RESPONSE:
        s.last_sequence = header.sequence;
        break;
    default:
        return 0;
    }
    *length = payload;
    return 1;
}

std::int32_t build_response(line_context &line, const std::uint8_t *data, std::int32_t length, std::uint8_t *output) {
    const std::int32_t packet_length = build_answer(line, data, length);
    if (packet_length < 0) {
        return 0;
    }
    std::memcpy(output, line.slave_state.tx_packet.data(), static_cast<std::size_t>(packet_length));
    return packet_length;
}

}  // namespace klov::slave
