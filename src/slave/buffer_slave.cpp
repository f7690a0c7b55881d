#include <klov32.h>

#include <cstring>

#include "codec/decoder.hpp"
#include "codec/parser.hpp"
#include "events.hpp"
#include "slave/slave.hpp"
#include "state.hpp"

namespace klov::slave {

std::int32_t validate_data(line_context &line, std::uint8_t *buffer, std::int32_t *length, std::int32_t buffer_size) {
    slave_record &s = line.slave_state;
    // Only the first 512 bytes of a longer input are taken.
    line.packet_kind = 0;
    const codec::run_result run = codec::decode_buffer_packet(line.buffer_decoder, buffer, *length);
    if (run.length < 0) {
        return 0;
    }
    if (events::observed(line)) {
        events::tell_body(line, KLOV_EVENT_RECEIVED, KLOV_ERR_NONE, run.body, run.length);
    }
    // Every received byte has been taken by now, so the payload may
    // overwrite them.
    codec::body_header header{};
    const std::int32_t payload = codec::parse_body(header, buffer, buffer_size, run.body, run.length);
    if (payload < 0) {
        events::slave_decision(line, KLOV_EVENT_DROPPED, refusal_reason(run.body, run.length), run.body, run.length);
        return 0;
    }
    if (header.address != s.address) {
        events::slave_decision(line, KLOV_EVENT_DROPPED, KLOV_ERR_ADDRESS, run.body, run.length);
        return 0;
    }
    // The result is 1 for each of these, as the caller-buffer slave has
    // always answered; the kind of the packet (klov_line_packet_kind and
    // the observer) tells an initialize, a repeat (a data or response
    // packet with the sequence number last accepted) and new data apart,
    // by the rule klov_get_data applies.
    switch (header.type) {
    case TYPE_INIT:
        s.last_sequence = 0;
        events::slave_decision(line, KLOV_EVENT_INIT, KLOV_ERR_NONE, run.body, run.length);
        break;
    case TYPE_DATA:
    case TYPE_RESPONSE:
        events::slave_decision(line, header.sequence == s.last_sequence ? KLOV_EVENT_REPEAT : KLOV_EVENT_NEW,
                               KLOV_ERR_NONE, run.body, run.length);
        s.last_sequence = header.sequence;
        break;
    default:
        events::slave_decision(line, KLOV_EVENT_DROPPED, KLOV_ERR_TYPE, run.body, run.length);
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
