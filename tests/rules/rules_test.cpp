// The protocol rules on their own: the slave's take under both choices for a
// response packet, and the master's acceptance of an answer to data and to
// an initialize. The slaves' and the master's tests pin what the library
// does with each verdict.
#include <klov32.h>

#include <cstdint>
#include <vector>

#include "master/packet_helpers.hpp"
#include "rules/rules.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

// Gives the parsed fields of a framed packet. The body sits in a static so that its bytes outlive
// the return, as read_body is handed only a pointer and a length. The next call overwrites them,
// so finish with one result before asking for another.
rules::body_fields fields_of(const Bytes &packet_bytes) {
    static Bytes held;
    held = body_of(packet_bytes);
    return rules::read_body(held.data(), static_cast<std::int32_t>(held.size()));
}

// Judges each packet twice from the same starting state, once per response choice. The rows hold
// packets on which both choices agree; the response packet, where they part, follows the loop.
TEST(SlaveTake, TheResponseChoiceAndEveryOtherOutcome) {
    struct Case {
        const char *name;
        Bytes packet;
        // Room offered for the payload. One byte fits in 1, while two bytes in 1 are dropped with
        // KLOV_ERR_SIZE. The rows with 9 carry no payload or a damaged frame, so size cannot be
        // what drops them.
        std::int32_t buffer_size;
        // The take with responses::not_data, then with responses::as_data.
        std::int32_t port_kind, buffer_kind;
        std::int32_t reason;
        // New data under 4 moves the number from 3 to 4, a repeat leaves 3, and an initialize sets
        // 0 although its packet carries 7. A dropped packet leaves 3.
        std::int32_t last_sequence_after;
    };
    // The slave is at address 5 and last accepted sequence number 3.
    const std::vector<Case> cases{
        {"new data", packet(5, TYPE_DATA, 4, hex("01")), 1, KLOV_EVENT_NEW, KLOV_EVENT_NEW, 0, 4},
        {"repeated data", packet(5, TYPE_DATA, 3), 0, KLOV_EVENT_REPEAT, KLOV_EVENT_REPEAT, 0, 3},
        {"initialize with a payload", packet(5, TYPE_INIT, 7, hex("01 02")), 2, KLOV_EVENT_INIT, KLOV_EVENT_INIT, 0, 0},
        {"payload one byte over the buffer", packet(5, TYPE_DATA, 4, hex("01 02")), 1, KLOV_EVENT_DROPPED,
         KLOV_EVENT_DROPPED, KLOV_ERR_SIZE, 3},
        {"another address", packet(6, TYPE_DATA, 4), 9, KLOV_EVENT_DROPPED, KLOV_EVENT_DROPPED, KLOV_ERR_ADDRESS, 3},
        {"damaged", frame(hex("05 41 00 00")), 9, KLOV_EVENT_DROPPED, KLOV_EVENT_DROPPED, KLOV_ERR_CHECK, 3},
        {"acknowledgement", packet(5, TYPE_ACK, 4), 9, KLOV_EVENT_DROPPED, KLOV_EVENT_DROPPED, KLOV_ERR_TYPE, 3},
        {"type code 15", packet(5, 15, 4), 9, KLOV_EVENT_DROPPED, KLOV_EVENT_DROPPED, KLOV_ERR_TYPE, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const rules::body_fields body = fields_of(c.packet);
        // The state {5, 3} is built afresh for each call, so no verdict depends on an earlier row.
        const rules::slave_take port_take = rules::take_body({5, 3}, body, c.buffer_size, rules::responses::not_data);
        const rules::slave_take buffer_take = rules::take_body({5, 3}, body, c.buffer_size, rules::responses::as_data);
        EXPECT_EQ(port_take.kind, c.port_kind);
        EXPECT_EQ(buffer_take.kind, c.buffer_kind);
        EXPECT_EQ(port_take.reason, c.reason);
        EXPECT_EQ(port_take.last_sequence, c.last_sequence_after);
    }
    // The one difference: a response packet is data to the buffer functions.
    const rules::body_fields response = fields_of(packet(5, TYPE_RESPONSE, 9));
    // The packet is empty, so a buffer size of 0 is enough and the type alone decides.
    const rules::slave_take port_take = rules::take_body({5, 3}, response, 0, rules::responses::not_data);
    EXPECT_EQ(port_take.kind, KLOV_EVENT_DROPPED);
    EXPECT_EQ(port_take.reason, KLOV_ERR_TYPE);
    EXPECT_EQ(port_take.last_sequence, 3);
    const rules::slave_take buffer_take = rules::take_body({5, 3}, response, 0, rules::responses::as_data);
    EXPECT_EQ(buffer_take.kind, KLOV_EVENT_NEW);
    // 9 is taken as new after 3, so a new number need not be the next one.
    EXPECT_EQ(buffer_take.last_sequence, 9);
}

TEST(AcceptAnswer, DataAndInitialize) {
    struct Case {
        const char *name;
        Bytes packet;
        // A bare response passes with 0 but fails with -1, for data and initialize alike.
        std::int32_t buffer_size;
        // An initialize is answered only by a packet without payload. Two bytes for a buffer of 1
        // give KLOV_ERR_SIZE to data but KLOV_ERR_NOT_ACKED to an initialize, so there the payload
        // counts before its size.
        std::int32_t data_reason, init_reason;  // KLOV_ERR_NONE: accepted
    };
    // The master waits for address 1 under sequence number 0.
    const std::vector<Case> cases{
        {"acknowledgement", packet(1, TYPE_ACK, 0), 0, KLOV_ERR_NONE, KLOV_ERR_NONE},
        {"bare response", packet(1, TYPE_RESPONSE, 0), 0, KLOV_ERR_NONE, KLOV_ERR_NONE},
        {"response with data that fits", packet(1, TYPE_RESPONSE, 0, hex("4F 4B")), 2, KLOV_ERR_NONE,
         KLOV_ERR_NOT_ACKED},
        {"response with data that does not fit", packet(1, TYPE_RESPONSE, 0, hex("4F 4B")), 1, KLOV_ERR_SIZE,
         KLOV_ERR_NOT_ACKED},
        {"acknowledgement with data", packet(1, TYPE_ACK, 0, hex("4F")), 253, KLOV_ERR_NONE, KLOV_ERR_NOT_ACKED},
        {"bare response, buffer size -1", packet(1, TYPE_RESPONSE, 0), -1, KLOV_ERR_SIZE, KLOV_ERR_SIZE},
        {"from address 2", packet(2, TYPE_ACK, 0), 9, KLOV_ERR_ADDRESS, KLOV_ERR_ADDRESS},
        {"under sequence number 1", packet(1, TYPE_ACK, 1), 9, KLOV_ERR_SEQUENCE, KLOV_ERR_SEQUENCE},
        {"data packet", packet(1, TYPE_DATA, 0), 9, KLOV_ERR_TYPE, KLOV_ERR_TYPE},
        {"initialize packet", packet(1, TYPE_INIT, 0), 9, KLOV_ERR_TYPE, KLOV_ERR_TYPE},
        {"damaged", frame(hex("01 02 00 00")), 9, KLOV_ERR_CHECK, KLOV_ERR_CHECK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const rules::body_fields body = fields_of(c.packet);
        const rules::answer_verdict data = rules::accept_answer({1, 0, false}, body, c.buffer_size);
        // Only the last field differs from the call above; true means the master is waiting on an
        // initialize.
        const rules::answer_verdict init = rules::accept_answer({1, 0, true}, body, c.buffer_size);
        // The flag and the reason are compared separately, so a verdict that accepts yet carries
        // an error, or refuses without one, fails.
        EXPECT_EQ(data.accepted, c.data_reason == KLOV_ERR_NONE);
        EXPECT_EQ(data.reason, c.data_reason);
        EXPECT_EQ(init.accepted, c.init_reason == KLOV_ERR_NONE);
        EXPECT_EQ(init.reason, c.init_reason);
    }
}

}  // namespace
}  // namespace klov::testing
