// The master: stop-and-wait exchanges with one addressed slave at a time,
// per-address 4-bit sequence numbers, timeout and retransmission.
#pragma once

#include <array>
#include <cstdint>

#include "codec/constants.hpp"

namespace klov {
struct line_context;
}

namespace klov::master {

struct master_record {
    // The selected slave address, 0 to 255.
    std::int32_t address = 255;
    // Transmissions still allowed; 0 while no exchange is pending.
    std::uint32_t tries_left = 0;
    // Per address, the sequence number of the last packet built for it.
    std::array<std::int32_t, 256> sequence_table{};
    // The packet of the current exchange, resent byte for byte.
    std::array<std::uint8_t, codec::PACKET_BUFFER_SIZE> tx_packet{};
    std::int32_t tx_length = 0;
    // Retransmissions since load or the last reset. Unsigned so that it wraps
    // instead of overflowing; handed out as a 32-bit integer.
    std::uint32_t retry_count = 0;
    // Retransmissions of the current exchange, for the line's events.
    std::int32_t retransmissions = 0;
    // The last packet built is an initialize: its answer is taken by the
    // initialize's rule (rules::accept_answer). Cleared by the next
    // selection, and when the blocking initialize returns.
    bool initialize = false;
    // An answer to that initialize came with a payload and was refused, so
    // a failed initialize ends with KLOV_ERR_NOT_ACKED rather than
    // KLOV_ERR_NO_ANSWER.
    bool answer_refused = false;

    // The sequence number an accepted answer must carry: always the entry of
    // the selected address, so it is derived rather than stored.
    std::int32_t &current_sequence() { return sequence_table[static_cast<std::size_t>(address)]; }
    std::int32_t current_sequence() const { return sequence_table[static_cast<std::size_t>(address)]; }
};

// Every function works on the master record, the decoder, the timer and the
// port of the line it is given.
void master_select(line_context &line, std::int32_t address, std::int32_t retries);

std::int32_t send_data(line_context &line, std::int32_t address, std::uint32_t timeout_ms, std::int32_t retries,
                       const std::uint8_t *data, std::int32_t length);
// The result of get_response, with oversize_ends, for an answer to this
// exchange whose payload is larger than the buffer.
inline constexpr std::int32_t ANSWER_TOO_LARGE = -2;
// With oversize_ends false (the thirteen), such an answer is dropped like
// any other and the exchange goes on; with true (the per-line calls), it
// ends the exchange at once, with nothing sent again: the slave has taken
// the request, and every repeat would only bring the same answer back.
std::int32_t get_response(line_context &line, std::uint8_t *buffer, std::int32_t *length, std::int32_t buffer_size,
                          bool oversize_ends = false);
// Sends the initialize packet of address, under sequence number 0, and
// starts the response timer: the exchange is then pending like a data
// exchange, completed by get_response. Abandons a pending exchange.
void start_init(line_context &line, std::int32_t address, std::uint32_t timeout_ms, std::int32_t retries);
// The blocking initialize exchange: start_init, then polls until it ends.
std::int32_t master_init_exchange(line_context &line, std::int32_t address, std::uint32_t timeout_ms,
                                  std::int32_t retries);
std::int32_t master_initialize(line_context &line);
std::int32_t get_retries(line_context &line, std::int32_t reset);
// True when a data packet to address with this payload builds under every
// sequence number and a receiver can take the payload.
bool payload_fits(std::int32_t address, const std::uint8_t *data, std::int32_t length);
std::int32_t master_build_packet(line_context &line, std::int32_t address, const std::uint8_t *data,
                                 std::int32_t length, std::uint8_t *output);

}  // namespace klov::master
