#include <klov32.h>

#include "codec/builder.hpp"
#include "codec/parser.hpp"
#include "events.hpp"
#include "link/transport.hpp"
#include "rules/rules.hpp"
#include "slave/slave.hpp"
#include "state.hpp"

namespace klov::slave {

rules::slave_take take(line_context &line, std::uint8_t *buffer, std::int32_t buffer_size, const std::uint8_t *body,
                       std::int32_t length, rules::responses responses_taken) {
    slave_record &s = line.slave_state;
    // The payload of a body that passes its check and fits goes to the start
    // of buffer before the address and the type are tested, as it always
    // has; the rule then says what the body is.
    codec::body_header header{};
    codec::parse_body(header, buffer, buffer_size, body, length);
    const rules::slave_take t =
        rules::take_body({s.address, s.last_sequence}, rules::read_body(body, length), buffer_size, responses_taken);
    s.last_sequence = t.last_sequence;
    events::slave_decision(line, t.kind, t.reason, body, length);
    return t;
}

std::int32_t build_answer(line_context &line, const std::uint8_t *data, std::int32_t length) {
    slave_record &s = line.slave_state;
    const std::int32_t type = length != 0 ? TYPE_RESPONSE : TYPE_ACK;
    s.tx_length = codec::make_packet(s.address, type, s.last_sequence, data, length, s.tx_packet.data(),
                                     codec::PACKET_BUFFER_SIZE);
    return s.tx_length;
}

void refuse_answer(line_context &line) { line.slave_state.tx_length = -1; }

std::int32_t slave_initialize(line_context &line, std::int32_t address) {
    slave_record &s = line.slave_state;
    s.address = address;
    // The slave starts as if it had just answered an initialize packet: a
    // data packet with sequence number 0 counts as a repeat and gets this
    // acknowledgement. A packet without payload always builds.
    s.tx_length = codec::make_packet(address, TYPE_ACK, 0, nullptr, 0, s.tx_packet.data(), codec::PACKET_BUFFER_SIZE);
    return s.tx_length;
}

std::int32_t send_response(line_context &line, const std::uint8_t *data, std::int32_t length) {
    slave_record &s = line.slave_state;
    // A failed build leaves tx_length negative, which also keeps get_data from resending on a
    // repeat.
    if (build_answer(line, data, length) < 0) {
        return 0;
    }
    link::transmit_packet(line, s.tx_packet.data(), s.tx_length);
    return s.tx_length;
}

std::int32_t get_data(line_context &line, std::uint8_t *buffer, std::int32_t *length, std::int32_t buffer_size) {
    slave_record &s = line.slave_state;
    *length = 0;
    line.packet_kind = 0;
    const std::uint8_t *body = nullptr;
    const std::int32_t body_length = link::poll_serial_packet(line, &body);
    if (body_length < 0) {
        return 0;
    }
    switch (take(line, buffer, buffer_size, body, body_length, rules::responses::not_data).kind) {
    case KLOV_EVENT_NEW:
        *length = body_length - codec::BODY_OVERHEAD;
        return 1;
    case KLOV_EVENT_REPEAT:
        // The master's retransmission: the stored answer goes out again,
        // unless the last build failed.
        if (s.tx_length >= 0) {
            link::transmit_packet(line, s.tx_packet.data(), s.tx_length);
        }
        return 0;
    case KLOV_EVENT_INIT:
        // Acknowledged under sequence number 0, which the take has set.
        send_response(line, nullptr, 0);
        return 0;
    default:
        return 0;
    }
}

}  // namespace klov::slave
