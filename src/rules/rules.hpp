// The protocol's decisions on a received body, made here once: what a slave
// does with a body it took (new data, a repeat, an initialize, or dropped and
// why) and whether a master takes a body as the answer to its packet. The
// port slave, the buffer slave and the master run these, and so do the tools
// that follow a line from outside (the monitor, the traces): none of them
// restates a rule.
//
// Every function is pure: it reads the body and a view of the role's record
// and says what to do; the caller applies it (copies the payload, sends the
// stored answer, sets its record). Like the wire reader, a static library of
// its own on the codec's headers alone, linked into the shared library and
// into the tools.
#pragma once

#include <cstdint>

#include "codec/fletcher.hpp"

namespace klov::rules {

// What a receiver reads from a delivered body (a frame without its
// delimiters and doubling).
struct body_fields {
    // The receiver's check: 4 to 257 bytes and both sums right.
    bool valid = false;
    // The address byte and the control byte's two halves; -1 when the body
    // is too short to have them.
    std::int32_t address = -1;
    std::int32_t type = -1;
    std::int32_t sequence = -1;
    // The bytes between the control byte and the check bytes: the body
    // length less 4, and 0 for a shorter body.
    std::int32_t payload_length = 0;
    // Where they begin in the body; nullptr when there are none.
    const std::uint8_t *payload = nullptr;
};

body_fields read_body(const std::uint8_t *body, std::int32_t length);

// ---- the slave ---------------------------------------------------------

// Whether a response packet addressed to a slave counts as data. The port
// functions take only data packets; the caller-buffer functions have always
// taken a response packet as well (klov_validate_data gives 1 for it), and
// keep doing so: that compatibility is this one named choice.
enum class responses : std::uint8_t {
    not_data,  // klov_get_data, klov_line_get_data
    as_data,   // klov_validate_data, klov_line_validate_data
};

// The part of a slave's record the rule reads.
struct slave_view {
    // As given to the slave's initialize: an address outside 0 to 255
    // never matches a body's address byte.
    std::int32_t address = 255;
    // The sequence number of the last packet the slave accepted.
    std::int32_t last_sequence = 0;
};

struct slave_take {
    // KLOV_EVENT_NEW (the payload goes to the application), KLOV_EVENT_REPEAT
    // (the master's retransmission of the data last accepted: the stored
    // answer goes out again), KLOV_EVENT_INIT (the slave restarts its
    // numbering and acknowledges under sequence number 0) or
    // KLOV_EVENT_DROPPED.
    std::int32_t kind = 0;
    // For a dropped body, why: KLOV_ERR_CHECK, KLOV_ERR_SIZE (the payload
    // is larger than the caller's buffer), KLOV_ERR_ADDRESS or
    // KLOV_ERR_TYPE; KLOV_ERR_NONE otherwise.
    std::int32_t reason = 0;
    // The slave's last_sequence after the body: the body's sequence number
    // for new data and a repeat, 0 after an initialize, unchanged after a
    // dropped body.
    std::int32_t last_sequence = 0;
};

// The slave's take of a body, for a caller whose buffer holds buffer_size
// payload bytes.
slave_take take_body(const slave_view &slave, const body_fields &body, std::int32_t buffer_size,
                     responses responses_taken);

// The sequence number the slave's answers carry once it took body (new
// data, a repeat or an initialize): the body's, or 0 after an initialize.
std::int32_t answer_sequence(const body_fields &body);

// ---- the master --------------------------------------------------------

// What the master waits for: an answer from address under sequence
// number, to an initialize packet or to a data packet.
struct master_view {
    std::int32_t address = 255;
    std::int32_t sequence = 0;
    bool initialize = false;
};

struct answer_verdict {
    bool accepted = false;
    // Why a body is not the answer: KLOV_ERR_CHECK, KLOV_ERR_SIZE,
    // KLOV_ERR_ADDRESS, KLOV_ERR_SEQUENCE, KLOV_ERR_TYPE or, for an
    // initialize, KLOV_ERR_NOT_ACKED; KLOV_ERR_NONE when accepted.
    std::int32_t reason = 0;
};

// A data packet's answer is an acknowledgement or a response from the
// address under the sequence number, whose payload fits buffer_size.
//
// An initialize is acknowledged by an acknowledgement, or a response,
// without payload, under sequence number 0, from that address: the
// slave's own answer to an initialize, which carries no data. An answer
// with a payload has not shown that the slave restarted its numbering; it
// is refused with KLOV_ERR_NOT_ACKED, whatever room the caller has,
// and the master goes on waiting and retransmitting as for no answer.
answer_verdict accept_answer(const master_view &master, const body_fields &body, std::int32_t buffer_size);

// What a master that sent body (a data or initialize packet) waits for: an
// answer from its address under answer_sequence(body), by the initialize's
// rule for an initialize. For those that follow a line from outside.
master_view waiting_for(const body_fields &body);

}  // namespace klov::rules
