#include <klov32.h>

#include <cstring>

#include "codec/decoder.hpp"
#include "codec/parser.hpp"
#include "events.hpp"
#include "rules/rules.hpp"
#include "slave/slave.hpp"
#include "state.hpp"

namespace klov::slave {

std::int32_t validate_data(line_context &line, std::uint8_t *buffer, std::int32_t *length, std::int32_t buffer_size) {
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
    // overwrite them. The result is 1 for an initialize, a repeat and new
    // data alike, as the caller-buffer slave has always answered; the kind
    // (klov_line_packet_kind and the observer) tells them apart, by the
    // rule klov_get_data applies, a response packet counting as data.
    switch (take(line, buffer, buffer_size, run.body, run.length, rules::responses::as_data).kind) {
    case KLOV_EVENT_NEW:
    case KLOV_EVENT_REPEAT:
    case KLOV_EVENT_INIT:
        *length = run.length - codec::BODY_OVERHEAD;
        return 1;
    default:
        return 0;
    }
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
