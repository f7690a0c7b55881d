// The slave: takes the packets addressed to it, hands each new data packet
// to its application once, answers repeats from its stored answer and
// resets on an initialize packet. Serves a port or caller buffers.
#pragma once

#include <array>
#include <cstdint>

#include "codec/constants.hpp"
#include "rules/rules.hpp"

namespace klov {
struct line_context;
}

namespace klov::slave {

struct slave_record {
    // Exactly as given to slave_initialize; an address outside 0 to 255
    // never matches a received packet.
    std::int32_t address = 255;
    // The sequence number of the last accepted packet; every answer carries it.
    std::int32_t last_sequence = 0;
    // The last answer built, sent again for a repeated data packet.
    std::array<std::uint8_t, codec::PACKET_BUFFER_SIZE> tx_packet{};
    // The builder's result for tx_packet; -1 after a failed build.
    std::int32_t tx_length = 0;
};

// Every function works on the slave record (and the decoders and port) of
// the line it is given.

// Over the port.
std::int32_t slave_initialize(line_context &line, std::int32_t address);
std::int32_t get_data(line_context &line, std::uint8_t *buffer, std::int32_t *length, std::int32_t buffer_size);
std::int32_t send_response(line_context &line, const std::uint8_t *data, std::int32_t length);

// Over caller buffers.
std::int32_t validate_data(line_context &line, std::uint8_t *buffer, std::int32_t *length, std::int32_t buffer_size);
std::int32_t build_response(line_context &line, const std::uint8_t *data, std::int32_t length, std::uint8_t *output);

// Copies the payload of a body to buffer as parse_body does, takes the body
// by the slave's rule (rules::take_body), sets last_sequence by it and tells
// the line's observer. The caller acts on the kind.
rules::slave_take take(line_context &line, std::uint8_t *buffer, std::int32_t buffer_size, const std::uint8_t *body,
                       std::int32_t length, rules::responses responses_taken);

// Builds the answer to the last accepted packet into tx_packet: a response
// with data, an acknowledgement without. Returns the builder's result.
std::int32_t build_answer(line_context &line, const std::uint8_t *data, std::int32_t length);
// An answer refused before its build: no answer is stored, as after one the
// builder refused, so that a repeat is not answered with an older one.
void refuse_answer(line_context &line);

}  // namespace klov::slave
