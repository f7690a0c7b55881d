// The slave over caller buffers: klov_validate_data finds the packet that
// the caller's bytes complete, klov_build_response builds the answer into
// the caller's buffer. The slave's address is 5 throughout.
#include <klov32.h>

#include <array>
#include <cstdint>
#include <vector>

#include "master/packet_helpers.hpp"
#include "slave/slave.hpp"
#include "state.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

// Bound once to the slave part of the library's global state, so the tests preset and read
// last_sequence, tx_packet and tx_length directly, and a library call's effect shows here at once.
slave::slave_record &slave_state = state.slave_state;

// The buffer functions take a port number, yet the tables below expect no port calls at all, so a
// number that no test opens will do.
constexpr std::int32_t kUnusedPort = -99;

// Fixture whose tests start with an initialized slave at address 5. The table tests call SetUp
// again for each row, so a row does not depend on what the row before it left in the global state.
class BufferSlave : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // The result is the length of the prepared ACK: two start bytes, address, type and
        // sequence, two check bytes and two end bytes make 8.
        ASSERT_EQ(klov_slave_initialize(kUnusedPort, 5), 8);
    }
    // Runs klov_validate_data over bytes placed at the start of a guarded
    // buffer; length holds their count.
    std::int32_t validate(Guarded &buffer, const Bytes &bytes, std::int32_t buffer_size) {
        // Input and output share this buffer: the library reads the packet from its start and
        // writes the payload back to the same place.
        buffer.load(bytes);
        length = static_cast<std::int32_t>(bytes.size());
        return klov_validate_data(kUnusedPort, buffer.data(), &length, buffer_size);
    }

    // Goes in as the count of bytes given and comes out as the payload length when a packet is
    // delivered; otherwise the library leaves it as it was.
    std::int32_t length = 0;
};

TEST_F(BufferSlave, ValidateTable) {
    const Bytes hello_packet = hex("10 02 05 31 68 65 6C 6C 6F 3C 77 10 03");
    const Bytes ab = hex("AB CD");
    struct Case {
        const char *name;
        Bytes bytes;
        // Limits the payload, not the input: a packet with 10 payload bytes takes at least 18
        // bytes in the buffer, yet passes with size 10 and fails with size 9.
        std::int32_t buffer_size;
        std::int32_t result;
        std::int32_t length;  // -1: unchanged, the count of bytes given
        std::int32_t last_sequence;
        Bytes payload;         // expected at the start of the buffer
        bool buffer_as_given;  // the bytes given stand in the buffer unchanged
    };
    // Two stages show in the rows. A bad checksum or an oversized payload leaves the buffer as
    // given, while a wrong address or type is turned down after the payload has been written, so a
    // caller must go by the result and not by the buffer. TYPE_RESPONSE is delivered like
    // TYPE_DATA, and TYPE_INIT is delivered too but sets the sequence number to 0 instead of 5.
    const std::vector<Case> cases{
        {"TYPE_DATA with sequence 3 and hello", hello_packet, 512, 1, 5, 3, hex("68 65 6C 6C 6F"), false},
        {"TYPE_RESPONSE with sequence 9", packet(5, TYPE_RESPONSE, 9, ab), KLOV_PACKET_MAX, 1, 2, 9, ab, false},
        {"TYPE_INIT with sequence 5 and a 2-byte payload", packet(5, TYPE_INIT, 5, ab), KLOV_PACKET_MAX, 1, 2, 0, ab,
         false},
        {"TYPE_ACK", packet(5, TYPE_ACK, 9, ab), KLOV_PACKET_MAX, 0, -1, 12, ab, false},
        {"type code 4", packet(5, 4, 9, ab), KLOV_PACKET_MAX, 0, -1, 12, ab, false},
        {"type code 15", packet(5, 15, 9, ab), KLOV_PACKET_MAX, 0, -1, 12, ab, false},
        {"TYPE_DATA for address 6", packet(6, TYPE_DATA, 9, ab), KLOV_PACKET_MAX, 0, -1, 12, ab, false},
        {"10-byte payload, buffer size 9", packet(5, TYPE_DATA, 9, filled(10, 0x41)), 9, 0, -1, 12, {}, true},
        {"10-byte payload, buffer size 10", packet(5, TYPE_DATA, 9, filled(10, 0x41)), 10, 1, 10, 9, filled(10, 0x41),
         false},
        {"fails the checksum test", corrupted(packet(5, TYPE_DATA, 9, ab)), KLOV_PACKET_MAX, 0, -1, 12, {}, true},
        {"253 payload bytes", packet(5, TYPE_DATA, 9, filled(KLOV_RECEIVE_PAYLOAD_MAX, 0x41)), KLOV_PACKET_MAX, 1, 253,
         9, filled(KLOV_RECEIVE_PAYLOAD_MAX, 0x41), false},
        {"254 payload bytes",
         packet(5, TYPE_DATA, 9, filled(KLOV_PAYLOAD_MAX, 0x41)),
         KLOV_PACKET_MAX,
         0,
         -1,
         12,
         {},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // No row carries sequence 12, so a number left alone (12), taken from the packet (3 or 9)
        // and reset (0) can be told apart.
        slave_state.last_sequence = 12;
        Guarded buffer(KLOV_PACKET_MAX);
        EXPECT_EQ(validate(buffer, c.bytes, c.buffer_size), c.result);
        EXPECT_EQ(length, c.length < 0 ? static_cast<std::int32_t>(c.bytes.size()) : c.length);
        EXPECT_EQ(slave_state.last_sequence, c.last_sequence);
        const Bytes contents = buffer.contents();
        const std::size_t payload_size = c.payload.size();
        EXPECT_EQ(Bytes(contents.begin(), contents.begin() + static_cast<std::ptrdiff_t>(payload_size)), c.payload);
        // For the hello packet the payload covers bytes 0 to 4, and bytes 5 to 12 must still read
        // 65 6C 6C 6F 3C 77 10 03. A buffer left as given is compared from byte 0.
        const std::size_t kept_from = c.buffer_as_given ? 0 : payload_size;
        EXPECT_EQ(Bytes(contents.begin() + static_cast<std::ptrdiff_t>(kept_from),
                        contents.begin() + static_cast<std::ptrdiff_t>(c.bytes.size())),
                  Bytes(c.bytes.begin() + static_cast<std::ptrdiff_t>(kept_from), c.bytes.end()))
            << "the bytes behind the payload keep what they held";
        EXPECT_TRUE(buffer.canaries_intact());
        EXPECT_TRUE(port.calls.empty());
        // 8 is the length of the ACK that SetUp prepared; an answer stored by validate itself
        // would have replaced it.
        EXPECT_EQ(slave_state.tx_length, 8) << "nothing is built";
    }
}

// Unlike klov_get_data, klov_validate_data does not compare sequence numbers: the second pass
// meets last_sequence 3 already set and still returns 1. A caller who wants repeats dropped has to
// do it himself.
TEST_F(BufferSlave, RepeatedPacketIsDeliveredAgain) {
    const Bytes hello_packet = hex("10 02 05 31 68 65 6C 6C 6F 3C 77 10 03");
    for (int time = 1; time <= 2; ++time) {
        SCOPED_TRACE(time);
        Guarded buffer(KLOV_PACKET_MAX);
        EXPECT_EQ(validate(buffer, hello_packet, KLOV_PACKET_MAX), 1);
        EXPECT_EQ(length, 5);
        EXPECT_EQ(buffer.prefix(5), hex("68 65 6C 6C 6F"));
        EXPECT_EQ(slave_state.last_sequence, 3);
    }
}

// The cut after 6 bytes falls inside the payload, behind 31 32. The second call overwrites the
// start of the buffer, so those two bytes can only come from what the library itself has
// collected.
TEST_F(BufferSlave, PacketSplitOverTwoCallsIsDeliveredByTheSecond) {
    const Bytes whole = packet(5, TYPE_DATA, 4, hex("31 32 33 34"));
    Guarded buffer(64);
    EXPECT_EQ(validate(buffer, Bytes(whole.begin(), whole.begin() + 6), 64), 0);
    EXPECT_EQ(length, 6);
    // A count of 0 or less takes nothing and keeps the partly collected packet.
    for (std::int32_t count : {0, -1, INT32_MIN}) {
        // The buffer still holds the first 6 bytes here; if a count of 0 or less took any of them,
        // the packet completed below would be spoiled.
        length = count;
        EXPECT_EQ(klov_validate_data(kUnusedPort, buffer.data(), &length, 64), 0);
        EXPECT_EQ(length, count);
    }
    EXPECT_EQ(validate(buffer, Bytes(whole.begin() + 6, whole.end()), 64), 1);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(buffer.prefix(4), hex("31 32 33 34"));
}

// The call returns at the first complete packet and drops the bytes behind it, so a caller should
// pass on one packet at a time. On a port the second packet stays queued instead.
TEST_F(BufferSlave, OnlyTheFirstOfTwoPacketsInOneCallIsHandled) {
    Bytes both = packet(5, TYPE_DATA, 1, hex("11"));
    const Bytes second = packet(5, TYPE_DATA, 2, hex("22"));
    both.insert(both.end(), second.begin(), second.end());
    Guarded buffer(64);
    EXPECT_EQ(validate(buffer, both, 64), 1);
    EXPECT_EQ(buffer.prefix(1), hex("11"));
    EXPECT_EQ(slave_state.last_sequence, 1);
    EXPECT_EQ(validate(buffer, {}, 64), 0) << "the second packet is gone";
    EXPECT_EQ(slave_state.last_sequence, 1);
}

// Both functions feed the same partly collected packet, so is_klov_packet can finish what validate
// began. It reports the packet but does not hand it to the slave: last_sequence stays 0 instead of
// becoming 1.
TEST_F(BufferSlave, PacketCompletedByIsKlovPacketIsNotSeenByValidate) {
    const Bytes whole = packet(5, TYPE_DATA, 1, hex("11 22 33"));
    Guarded buffer(64);
    EXPECT_EQ(validate(buffer, Bytes(whole.begin(), whole.begin() + 6), 64), 0);
    const Bytes rest(whole.begin() + 6, whole.end());
    EXPECT_EQ(is_klov_packet(kUnusedPort, rest.data(), static_cast<std::int32_t>(rest.size())), 1);
    EXPECT_EQ(validate(buffer, {}, 64), 0);
    EXPECT_EQ(slave_state.last_sequence, 0);
}

TEST_F(BufferSlave, BuildResponseTable) {
    struct Case {
        const char *name;
        Bytes payload;
        std::int32_t result;
        Bytes written;  // empty with result 0: output untouched
    };
    const std::vector<Case> cases{
        {"three bytes after sequence 6", hex("78 79 7A"), 11, hex("10 02 05 63 78 79 7A AD 7D 10 03")},
        {"no data after sequence 6", {}, 8, hex("10 02 05 62 2C 6C 10 03")},
        {"254 zero bytes", filled(KLOV_PAYLOAD_MAX, 0x00), 262,
         packet(5, TYPE_RESPONSE, 6, filled(KLOV_PAYLOAD_MAX, 0x00))},
        {"255 bytes", filled(255, 0x00), 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Guarded buffer(KLOV_PACKET_MAX);
        // The answer takes its sequence number from the last packet accepted, so sequence 6 gives
        // the fourth byte 63 for a TYPE_RESPONSE and 62 for an ACK.
        ASSERT_EQ(validate(buffer, packet(5, TYPE_DATA, 6, hex("01")), KLOV_PACKET_MAX), 1);
        Guarded out(KLOV_PACKET_MAX);
        EXPECT_EQ(
            klov_build_response(kUnusedPort, c.payload.data(), static_cast<std::int32_t>(c.payload.size()), out.data()),
            c.result);
        if (c.result > 0) {
            EXPECT_EQ(out.prefix(c.written.size()), c.written);
            // The byte right behind the packet still has its fill value, so no more was written
            // than the result says.
            EXPECT_EQ(out.contents().at(c.written.size()), Guarded::kFillByte);
            EXPECT_EQ(Bytes(slave_state.tx_packet.begin(), slave_state.tx_packet.begin() + c.result), c.written)
                << "kept as the stored answer";
        } else {
            EXPECT_TRUE(out.untouched());
            // -1 marks that no answer is stored; the ACK prepared by SetUp is given up as well.
            EXPECT_EQ(slave_state.tx_length, -1);
        }
        EXPECT_TRUE(out.canaries_intact());
        EXPECT_TRUE(port.calls.empty()) << "nothing is sent";
    }
}

// Sequence 9 comes first so that the 0 must stem from the TYPE_INIT. The fourth byte 02 is
// sequence 0 with the ACK type; without the reset it would be 92, and with the init packet's own
// number 52.
TEST_F(BufferSlave, AfterInitBuildResponseWithoutDataIsTheAckWithSequenceZero) {
    Guarded buffer(64);
    ASSERT_EQ(validate(buffer, packet(5, TYPE_DATA, 9), 64), 1);
    ASSERT_EQ(validate(buffer, packet(5, TYPE_INIT, 5, hex("AA BB")), 64), 1);
    std::array<std::uint8_t, KLOV_PACKET_MAX> out{};
    ASSERT_EQ(klov_build_response(kUnusedPort, nullptr, 0, out.data()), 8);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), hex("10 02 05 02 EC 0C 10 03"));
}

// The stored answer belongs to the slave and not to a port: it is built under the unused port
// number and sent on port 1. Sequence 2 equals last_sequence, so klov_get_data takes the packet
// for a repeat, returns 0 and writes the 10 stored bytes.
TEST_F(BufferSlave, BuiltAnswerIsWhatTheNextRepeatOnThePortGets) {
    Guarded buffer(64);
    ASSERT_EQ(validate(buffer, packet(5, TYPE_DATA, 2, hex("01")), 64), 1);
    std::array<std::uint8_t, KLOV_PACKET_MAX> out{};
    const Bytes answer = hex("4F 4B");
    ASSERT_EQ(klov_build_response(kUnusedPort, answer.data(), 2, out.data()), 10);
    port.feed(packet(5, TYPE_DATA, 2, hex("01")));
    std::int32_t len = 0;
    EXPECT_EQ(klov_get_data(1, buffer.data(), &len, 64), 0);
    EXPECT_EQ(port.writes(), (std::vector<Bytes>{Bytes(out.begin(), out.begin() + 10)}));
}

}  // namespace
}  // namespace klov::testing
