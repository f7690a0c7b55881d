// The master given input outside its interface: payloads the builder
// refuses, negative lengths and buffer sizes, null buffers, and bodies too
// short to hold a header. Guarded buffers show any write out of bounds.
#include <klov32.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "master/master.hpp"
#include "master/packet_helpers.hpp"
#include "state.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

// A reference and not a copy, so the tests see the record as the library leaves it after each call
// and after each SetUp.
master::master_record &master_state = state.master_state;

constexpr std::int32_t kPort = 1;

class MasterBadInput : public LibraryTest {};

// The refusal has to leave the master idle: no call to the port, no tries left, and a timer that
// was never started. The only lasting traces are the length of -1 and the sequence number that was
// used up.
TEST_F(MasterBadInput, SendDataWithARefusedPayloadSendsNothingAndLeavesNothingPending) {
    for (const LengthCase &c : refused_lengths()) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh library. Without this the sequence number for address 5
        // would be 2 in the second case, and the expectation of 1 would fail.
        SetUp();
        // A recognisable pattern. A payload that ran past the end of tx_packet would overwrite it.
        master_state.retry_count = 0x5A5A5A5A;
        const Bytes data = data_for(c);
        EXPECT_EQ(klov_send_data(kPort, 5, 500, 2, data.data(), c.length), 0);
        EXPECT_TRUE(port.calls.empty());
        EXPECT_EQ(master_state.tries_left, 0u);
        EXPECT_EQ(master_state.tx_length, -1);
        EXPECT_EQ(master_state.sequence_table[5], 1);
        EXPECT_EQ(master_state.retry_count, 0x5A5A5A5Au) << "the record behind tx_packet is intact";
        std::int32_t length = 77;
        // One tick is enough for the timer to count as expired when no exchange has set it. Had
        // the refused call started one with its 500 ms, the poll below would give 0 and not -1.
        clock.now = 1;
        EXPECT_EQ(klov_get_response(kPort, nullptr, &length, 0), -1) << "no exchange was started";
        EXPECT_TRUE(port.writes().empty());
    }
}

TEST_F(MasterBadInput, BuildPacketWithARefusedPayloadGivesMinusOneAndWritesOnlyInsideTheOutput) {
    for (const LengthCase &c : refused_lengths()) {
        SCOPED_TRACE(c.name);
        SetUp();
        const Bytes data = data_for(c);
        Guarded out(KLOV_PACKET_MAX);
        EXPECT_EQ(klov_master_build_packet(kPort, 5, 0, 0, data.data(), c.length, out.data()), -1);
        EXPECT_TRUE(out.canaries_intact());
        // Only lengths outside 0 to 504 are required to leave the output untouched. For the other
        // refused lengths the builder may have written part of a packet, and the test asks only
        // that it stayed inside the buffer.
        if (c.length < 0 || c.length > 504) {
            EXPECT_TRUE(out.untouched()) << "refused before anything is written";
        }
        EXPECT_TRUE(port.calls.empty());
        EXPECT_EQ(master_state.sequence_table[5], 1) << "the sequence number is advanced all the same";
        EXPECT_EQ(master_state.tries_left, 0u);
    }
}

TEST_F(MasterBadInput, BuildPacketReducesAddressesOutsideTheByte) {
    struct Case {
        std::int32_t given;
        std::int32_t selected;
    };
    // Only the low 8 bits count: 256 is 0x100 and gives 0, -1 gives 0xFF, the smallest integer
    // gives 0 and the largest 0xFF.
    for (const Case &c : std::vector<Case>{{256, 0}, {-1, 255}, {INT32_MIN, 0}, {INT32_MAX, 255}}) {
        SCOPED_TRACE("address " + std::to_string(c.given));
        SetUp();
        Guarded out(KLOV_PACKET_MAX);
        ASSERT_EQ(klov_master_build_packet(kPort, c.given, 0, 0, nullptr, 0, out.data()), 8);
        // The reduced address has to be in the packet as well as in the record, or the replies
        // would be matched against another address than the one sent.
        EXPECT_EQ(out.prefix(8), packet(c.selected, TYPE_DATA, 1));
        EXPECT_EQ(master_state.address, c.selected);
    }
}

// A reply is accepted when its payload is no longer than the buffer size, compared as signed
// numbers. That is why -1 refuses even an empty payload; taken as unsigned it would be a huge
// buffer and accept everything.
TEST_F(MasterBadInput, GetResponseBufferSizes) {
    struct Case {
        const char *name;
        std::int32_t buffer_size;
        bool null_buffer;
        std::size_t reply_payload;
        std::int32_t result;
    };
    const std::vector<Case> cases{
        {"size 0 and no buffer: a reply without payload", 0, true, 0, 1},
        {"size 0 and no buffer: a reply with one byte", 0, true, 1, 0},
        {"size -1: a reply without payload", -1, false, 0, 0},
        {"size INT32_MIN: a reply without payload", INT32_MIN, false, 0, 0},
        {"size 4: four bytes", 4, false, 4, 1},
        {"size 4: five bytes", 4, false, 5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_EQ(klov_send_data(kPort, 5, 500, 2, nullptr, 0), 1);
        const Bytes payload(c.reply_payload, 0x66);
        port.feed(packet(5, payload.empty() ? TYPE_ACK : TYPE_RESPONSE, 1, payload));
        // The negative sizes are raised to 0 for the allocation only, since a negative number
        // turned into size_t would ask for an enormous buffer. The library still gets the original
        // size.
        Guarded buffer(static_cast<std::size_t>(std::max(c.buffer_size, 0)));
        std::int32_t length = 77;
        EXPECT_EQ(klov_get_response(kPort, c.null_buffer ? nullptr : buffer.data(), &length, c.buffer_size), c.result);
        // The length is written only on acceptance, so the 77 has to survive each refused reply.
        EXPECT_EQ(length, c.result == 1 ? static_cast<std::int32_t>(c.reply_payload) : 77);
        if (c.result == 1) {
            EXPECT_EQ(buffer.prefix(payload.size()), payload);
        } else {
            EXPECT_TRUE(buffer.untouched());
        }
        EXPECT_TRUE(buffer.canaries_intact());
    }
}

// None of these bodies may be taken for a reply, even where its bytes suit the pending exchange or
// one of the checksum sums. All rows expect 0 because the exchange stays pending and its timer has
// not run out.
TEST_F(MasterBadInput, ShortBodiesFromTheLine) {
    struct Case {
        const char *name;
        std::int32_t address;  // the exchange's address (sequence 1)
        // Leaves a body with a fitting header behind in the receiver. The empty body that follows
        // must be judged by its own length and not by these leftover bytes.
        Bytes before;          // polled first, dropped
        Bytes line;
        std::int32_t result;
    };
    // Several rows are chosen so that the sum of the bytes is 255: ED + 12 is 237 + 18, and 05 +
    // 12 + E8 is 5 + 18 + 232. In a header byte such as 12 the high half is the sequence number 1
    // and the low half the type ACK.
    const std::vector<Case> cases{
        {"empty body behind a dropped body whose header would match", 5, frame(hex("05 12 00 00")), hex("10 02 10 03"),
         0},
        {"one byte whose sum is a multiple of 255", 5, {}, frame(hex("FF")), 0},
        {"one zero byte", 5, {}, frame(hex("00")), 0},
        {"two bytes: address 237 and ACK with sequence 1, byte sum right", 237, {}, frame(hex("ED 12")), 0},
        {"two bytes failing the sum", 5, {}, frame(hex("05 12")), 0},
        {"three bytes: address 5, ACK with sequence 1 and one check byte", 5, {}, frame(hex("05 12 E8")), 0},
        {"three bytes passing both sums", 0, {}, frame(hex("00 00 FF")), 0},
        {"DLE ETX without DLE STX", 5, {}, hex("10 03"), 0},
        {"DLE STX alone", 5, {}, hex("10 02"), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_EQ(klov_send_data(kPort, c.address, 500, 2, nullptr, 0), 1);
        Guarded buffer(8);
        std::int32_t length = 77;
        if (!c.before.empty()) {
            port.feed(c.before);
            ASSERT_EQ(klov_get_response(kPort, buffer.data(), &length, buffer.size()), 0);
        }
        port.feed(c.line);
        EXPECT_EQ(klov_get_response(kPort, buffer.data(), &length, buffer.size()), c.result);
        EXPECT_EQ(length, c.result == 1 ? 0 : 77);
        EXPECT_TRUE(buffer.untouched());
        EXPECT_TRUE(buffer.canaries_intact());
        // The one write is the packet sent at the start: the clock has not moved, so dropping a
        // body must not by itself cause a retransmission.
        EXPECT_EQ(port.writes().size(), 1u);
    }
}

}  // namespace
}  // namespace klov::testing
