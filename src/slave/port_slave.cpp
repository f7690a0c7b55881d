/*
 * Runs the slave over a serial port: polls for a packet, decides whether it is new, a repeat or an
 * initialize, and sends answers. The line's slave record links the calls: get_data stores the
 * sequence number it accepts, and build_answer puts that number into the answer it leaves in
 * tx_packet. After get_data returns 1, send_response must come before the next poll, because until
 * then tx_packet still holds the answer to an earlier packet.
 */
#include <klov32.h>

#include "codec/builder.hpp"
#include "codec/parser.hpp"
#include "events.hpp"
#include "link/transport.hpp"
#include "slave/slave.hpp"
#include "state.hpp"

namespace klov::slave {

std::int32_t refusal_reason(const std::uint8_t *body, std::int32_t length) {
    // parse_body has already refused this body, so if its sums hold, only the buffer size is left
    // as the cause.
    return codec::body_is_valid(body, length) ? KLOV_ERR_SIZE : KLOV_ERR_CHECK;
}

std::int32_t build_answer(line_context &line, const std::uint8_t *data, std::int32_t length) {
    slave_record &s = line.slave_state;
    const std::int32_t type = length != 0 ? TYPE_RESPONSE : TYPE_ACK;
    s.tx_length = codec::make_packet(s.address, type, s.last_sequence, data, length, s.tx_packet.data(),
                                     codec::PACKET_BUFFER_SIZE);
    return s.tx_length;
}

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
    codec::body_header header{};
    // The payload lands in buffer before address and sequence are checked, so buffer may change
    // even when the result is 0.
    const std::int32_t payload = codec::parse_body(header, buffer, buffer_size, body, body_length);
    if (payload < 0) {
        events::slave_decision(line, KLOV_EVENT_DROPPED, refusal_reason(body, body_length), body, body_length);
        return 0;
    }
    if (header.address != s.address) {
        events::slave_decision(line, KLOV_EVENT_DROPPED, KLOV_ERR_ADDRESS, body, body_length);
        return 0;
    }
    switch (header.type) {
    case TYPE_DATA:
        if (header.sequence == s.last_sequence) {
            // The master's retransmission: the stored answer goes out again,
            // unless the last build failed.
            events::slave_decision(line, KLOV_EVENT_REPEAT, KLOV_ERR_NONE, body, body_length);
            if (s.tx_length >= 0) {
                link::transmit_packet(line, s.tx_packet.data(), s.tx_length);
            }
            return 0;
        }
        // With 0 stored, a data packet numbered 1 is new and returns 1; the same packet again
        // matches the stored 1 and only triggers a resend.
        s.last_sequence = header.sequence;
        *length = payload;
        events::slave_decision(line, KLOV_EVENT_NEW, KLOV_ERR_NONE, body, body_length);
        return 1;
    case TYPE_INIT:
        // Must precede send_response, which reads it: the acknowledgement then carries 0.
        s.last_sequence = 0;
        events::slave_decision(line, KLOV_EVENT_INIT, KLOV_ERR_NONE, body, body_length);
        send_response(line, nullptr, 0);
        return 0;
    // A response packet ends here too, whereas validate_data accepts it.
    default:
        events::slave_decision(line, KLOV_EVENT_DROPPED, KLOV_ERR_TYPE, body, body_length);
        return 0;
    }
}

}  // namespace klov::slave
