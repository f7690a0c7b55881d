// The slave over a port: its prepared first answer, the reply to every kind
// of received packet, repeats answered from the stored answer, and the
// answers the application sends.
#include <klov32.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "link/timer.hpp"
#include "master/packet_helpers.hpp"
#include "slave/slave.hpp"
#include "state.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

using Kind = PortCall::Kind;
// The same global slave state that the buffer functions use; the tests preset it to put the slave
// in a given situation and read it to see what a call changed.
slave::slave_record &slave_state = state.slave_state;

constexpr std::int32_t kPort = 6;

// Fixture that leaves klov_slave_initialize to the tests, since some need another address and one
// needs the state before any initialize. A test feeds bytes to the fake port, lets klov_get_data
// take them, and then looks at the result, the buffer and the writes recorded by the port.
class PortSlave : public LibraryTest {
protected:
    // Returns the number of bytes sent, doubled DLE bytes included, or 0 when the answer is too
    // long. An empty payload sends an ACK.
    std::int32_t respond(const Bytes &payload) {
        return klov_send_response(kPort, payload.data(), static_cast<std::int32_t>(payload.size()));
    }
    // One klov_get_data over a guarded buffer of the given size, with the
    // length integer preset to 77.
    std::int32_t receive(const Bytes &line, Guarded &buffer) {
        port.feed(line);
        // No test expects a length of 77, so a 0 afterwards shows that the library set it although
        // nothing was delivered.
        length = 77;
        return klov_get_data(kPort, buffer.data(), &length, buffer.size());
    }
    // tx_length can be -1 after a refused answer; without the lower bound of 0 the range would end
    // before it begins.
    Bytes stored_answer() const {
        return Bytes(slave_state.tx_packet.begin(),
                     slave_state.tx_packet.begin() + std::max(slave_state.tx_length, std::int32_t{0}));
    }

    std::int32_t length = 77;
};

TEST_F(PortSlave, InitializePreparesTheAckWithSequenceZeroWithoutSendingIt) {
    struct Case {
        std::int32_t address;
        std::int32_t result;
        Bytes prepared;
    };
    // The result counts the bytes as they go over the line: 8 for the plain ACK, and one more for
    // each 10 that is doubled between the start and end marks.
    const std::vector<Case> cases{
        {5, 8, hex("10 02 05 02 EC 0C 10 03")},
        {16, 9, hex("10 02 10 10 02 CB 22 10 03")},  // the address byte doubled
        {7, 9, hex("10 02 07 02 E6 10 10 10 03")},   // a check byte doubled
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("address " + std::to_string(c.address));
        SetUp();
        // A number other than 0 shows that the prepared ACK does not take it over: its sequence is
        // 0 even while last_sequence is 9, so its type byte is 02 and not 92.
        slave_state.last_sequence = 9;
        EXPECT_EQ(klov_slave_initialize(kPort, c.address), c.result);
        EXPECT_EQ(stored_answer(), c.prepared);
        EXPECT_EQ(slave_state.address, c.address);
        EXPECT_EQ(slave_state.last_sequence, 9) << "initialize leaves the sequence number alone";
        EXPECT_TRUE(port.calls.empty());
    }
}

// Walks a received packet through the slave's checks: checksum and size first, then address, then
// type, and for TYPE_DATA the comparison with the last sequence number. Only new data returns 1;
// in the other rows both the result and the length are 0, whatever stands in the buffer.
TEST_F(PortSlave, ReplyTable) {
    const Bytes payload = hex("AB CD EF");
    struct Case {
        const char *name;
        Bytes line;
        std::int32_t buffer_size;
        std::int32_t result;
        std::int32_t length;
        std::int32_t last_sequence;
        bool payload_in_buffer;
        // What the receiving call itself puts on the line. StoredAnswer is the earlier answer sent
        // again, while AckWithSequenceZero replaces it after a TYPE_INIT.
        enum class Sent { Nothing, StoredAnswer, AckWithSequenceZero } sent;
    };
    using Sent = Case::Sent;
    // The slave stands at sequence 4 before each row, so sequence 9 is new and 4 is a repeat.
    // Unlike klov_validate_data, this path ignores a TYPE_RESPONSE and handles a TYPE_INIT by
    // itself, without telling the application.
    const std::vector<Case> cases{
        {"fails the checksum test", corrupted(packet(5, TYPE_DATA, 9, payload)), 16, 0, 0, 4, false, Sent::Nothing},
        {"payload longer than the buffer size", packet(5, TYPE_DATA, 9, payload), 2, 0, 0, 4, false, Sent::Nothing},
        {"another address", packet(6, TYPE_DATA, 9, payload), 16, 0, 0, 4, true, Sent::Nothing},
        {"TYPE_DATA repeating the last sequence number", packet(5, TYPE_DATA, 4, payload), 16, 0, 0, 4, true,
         Sent::StoredAnswer},
        {"TYPE_DATA with a new sequence number", packet(5, TYPE_DATA, 9, payload), 16, 1, 3, 9, true, Sent::Nothing},
        {"TYPE_DATA with a new sequence number, payload as long as the buffer", packet(5, TYPE_DATA, 9, payload), 3, 1,
         3, 9, true, Sent::Nothing},
        {"TYPE_INIT with sequence 7 and a payload", packet(5, TYPE_INIT, 7, payload), 16, 0, 0, 0, true,
         Sent::AckWithSequenceZero},
        {"TYPE_ACK", packet(5, TYPE_ACK, 9, payload), 16, 0, 0, 4, true, Sent::Nothing},
        {"TYPE_RESPONSE", packet(5, TYPE_RESPONSE, 9, payload), 16, 0, 0, 4, true, Sent::Nothing},
        {"type code 4", packet(5, 4, 9, payload), 16, 0, 0, 4, true, Sent::Nothing},
        {"type code 15", packet(5, 15, 9, payload), 16, 0, 0, 4, true, Sent::Nothing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_EQ(klov_slave_initialize(kPort, 5), 8);
        slave_state.last_sequence = 4;
        // Replaces the ACK prepared by initialize, so that a repeat answered from the store can be
        // told from an ACK with sequence 0.
        ASSERT_EQ(respond(hex("4F 4B")), 10);
        const Bytes answer = stored_answer();
        // Forgets the write and flushes of the answer just sent, so that the checks below count
        // what the receiving call does.
        port.calls.clear();

        // The buffer is exactly as large as the size passed on, so a payload byte written past
        // that size would hit the canaries.
        Guarded buffer(static_cast<std::size_t>(c.buffer_size));
        EXPECT_EQ(receive(c.line, buffer), c.result);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(slave_state.last_sequence, c.last_sequence);
        if (c.payload_in_buffer) {
            EXPECT_EQ(buffer.prefix(3), payload);
        } else {
            EXPECT_TRUE(buffer.untouched());
        }
        EXPECT_TRUE(buffer.canaries_intact());
        std::vector<Bytes> expected_writes;
        if (c.sent == Sent::StoredAnswer) expected_writes.push_back(answer);
        if (c.sent == Sent::AckWithSequenceZero) expected_writes.push_back(hex("10 02 05 02 EC 0C 10 03"));
        EXPECT_EQ(port.writes(), expected_writes);
        // A transmission flushes the port twice, so one reply gives 2 flushes and no reply gives
        // none.
        EXPECT_EQ(port.count(Kind::Flush), 2 * expected_writes.size());
    }
}

// The sequence number starts at 0 and initialize does not change it, so a first packet numbered 0
// looks like one already handled. It gets the prepared ACK, and the application never hears of it;
// a master has to begin with another number.
TEST_F(PortSlave, FirstDataWithSequenceZeroAfterInitializeIsTakenForARepeat) {
    ASSERT_EQ(klov_slave_initialize(kPort, 5), 8);
    Guarded buffer(16);
    EXPECT_EQ(receive(packet(5, TYPE_DATA, 0, hex("AA BB")), buffer), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer.prefix(2), hex("AA BB")) << "the payload stands in the buffer, yet is not delivered";
    EXPECT_EQ(port.writes(), (std::vector<Bytes>{hex("10 02 05 02 EC 0C 10 03")}));
}

TEST_F(PortSlave, RepeatGetsTheLastAnswerByteForByteOrTheOneBeforeWhenNoneWasSent) {
    ASSERT_EQ(klov_slave_initialize(kPort, 5), 8);
    Guarded buffer(16);
    const Bytes first = packet(5, TYPE_DATA, 1, hex("01"));
    ASSERT_EQ(receive(first, buffer), 1);
    // Eight bytes of framing, three of payload and one more for the doubled 10 make 12.
    ASSERT_EQ(respond(hex("10 4F 4B")), 12);
    const Bytes answer = port.writes().at(0);
    EXPECT_EQ(answer, packet(5, TYPE_RESPONSE, 1, hex("10 4F 4B")));

    EXPECT_EQ(receive(first, buffer), 0);
    EXPECT_EQ(receive(first, buffer), 0);
    // One write from the application and one for each repeat. The answer is kept as it was
    // encoded, doubled byte included, so it is not built again.
    EXPECT_EQ(port.writes(), (std::vector<Bytes>{answer, answer, answer}));

    // A new packet that the application has not answered yet: its repeat
    // gets the previous answer, with the previous sequence number.
    const Bytes second = packet(5, TYPE_DATA, 2, hex("02"));
    ASSERT_EQ(receive(second, buffer), 1);
    EXPECT_EQ(receive(second, buffer), 0);
    EXPECT_EQ(port.writes().back(), answer);
    // The three writes from before plus this repeat; delivering the second packet wrote nothing.
    EXPECT_EQ(port.writes().size(), 4u);
}

// A TYPE_INIT sets the number to 0 whatever number it carries, and its ACK takes the place of the
// stored answer. That is why the repeat with sequence 0 further down gets the ACK and not the
// answer with 33.
TEST_F(PortSlave, InitWithSequenceSevenResetsTheNumbering) {
    ASSERT_EQ(klov_slave_initialize(kPort, 5), 8);
    Guarded buffer(16);
    ASSERT_EQ(receive(packet(5, TYPE_DATA, 3), buffer), 1);
    ASSERT_EQ(respond(hex("33")), 9);
    port.calls.clear();

    EXPECT_EQ(receive(packet(5, TYPE_INIT, 7, hex("99 98")), buffer), 0);
    EXPECT_EQ(slave_state.last_sequence, 0);
    EXPECT_EQ(port.writes(), (std::vector<Bytes>{hex("10 02 05 02 EC 0C 10 03")}));

    EXPECT_EQ(receive(packet(5, TYPE_DATA, 0, hex("01")), buffer), 0) << "sequence 0 is now a repeat";
    EXPECT_EQ(port.writes().size(), 2u);
    EXPECT_EQ(port.writes().back(), hex("10 02 05 02 EC 0C 10 03"));
    EXPECT_EQ(receive(packet(5, TYPE_DATA, 1, hex("01")), buffer), 1) << "sequence 1 is new";
}

// A result of 1 with length 0 is a delivered packet, so an application must tell arrival by the
// result and not by the length.
TEST_F(PortSlave, DataWithoutPayloadIsDeliveredWithLengthZero) {
    ASSERT_EQ(klov_slave_initialize(kPort, 5), 8);
    Guarded buffer(4);
    EXPECT_EQ(receive(packet(5, TYPE_DATA, 1), buffer), 1);
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(buffer.untouched());
}

// The address is stored as given but sent as one byte. A slave at 256 writes 00, yet a packet for
// 0 does not match 256; likewise -1 writes FF and does not match 255. Outside 0 to 255 a slave
// therefore receives nothing.
TEST_F(PortSlave, AddressIsComparedUnreducedWhileItsPacketsCarryTheLow8Bits) {
    struct Case {
        std::int32_t slave_address;
        std::int32_t packet_address;
        std::uint8_t prepared_address_byte;
        std::int32_t result;
    };
    const std::vector<Case> cases{
        {256, 0, 0x00, 0}, {-1, 255, 0xFF, 0}, {200, 200, 0xC8, 1}, {0, 0, 0x00, 1}, {255, 255, 0xFF, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("slave address " + std::to_string(c.slave_address));
        SetUp();
        ASSERT_EQ(klov_slave_initialize(kPort, c.slave_address), 8);
        EXPECT_EQ(stored_answer().at(2), c.prepared_address_byte);
        Guarded buffer(8);
        EXPECT_EQ(receive(packet(c.packet_address, TYPE_DATA, 1, hex("01")), buffer), c.result);
        // An initialize is answered only when it is addressed to this slave.
        EXPECT_EQ(receive(packet(c.packet_address, TYPE_INIT, 0), buffer), 0);
        // The delivered data packet causes no write by itself, so the single write is the ACK to
        // the TYPE_INIT.
        EXPECT_EQ(port.writes().size(), c.result == 1 ? 1u : 0u);
    }
}

// A slave can send 254 payload bytes but takes at most 253, even when the buffer has room for
// more.
TEST_F(PortSlave, LargestDeliveredPayloadIs253Bytes) {
    ASSERT_EQ(klov_slave_initialize(kPort, 5), 8);
    Guarded buffer(KLOV_PACKET_MAX);
    EXPECT_EQ(receive(packet(5, TYPE_DATA, 1, filled(KLOV_RECEIVE_PAYLOAD_MAX, 0x41)), buffer), 1);
    EXPECT_EQ(length, 253);

    Guarded other(KLOV_PACKET_MAX);
    EXPECT_EQ(receive(packet(5, TYPE_DATA, 2, filled(KLOV_PAYLOAD_MAX, 0x42)), other), 0);
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(other.untouched());
    EXPECT_TRUE(port.writes().empty());
    // Sequence 2 is still new, because the packet that was dropped for its length did not change
    // last_sequence.
    EXPECT_EQ(receive(packet(5, TYPE_DATA, 2, hex("42")), other), 1) << "the next packet arrives whole";
}

TEST_F(PortSlave, SendResponseTable) {
    struct Case {
        const char *name;
        Bytes payload;
        std::int32_t result;
        std::int32_t tx_length;
    };
    // Two limits apply. The payload may have 254 bytes, so 255 are refused although they would
    // encode to about 263; and the encoded packet must fit, so 250 DLE bytes pass at 8 + 2 * 250 =
    // 508 while 254 of them would need 516.
    const std::vector<Case> cases{
        {"no data: an ACK", {}, 8, 8},
        {"254 bytes", filled(KLOV_PAYLOAD_MAX, 0x00), 262, 262},
        {"255 bytes", filled(255, 0x00), 0, -1},
        {"250 DLE bytes", filled(250, 0x10), 508, 508},
        {"254 DLE bytes: too long once doubled", filled(KLOV_PAYLOAD_MAX, 0x10), 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_EQ(klov_slave_initialize(kPort, 5), 8);
        slave_state.last_sequence = 6;
        EXPECT_EQ(respond(c.payload), c.result);
        EXPECT_EQ(slave_state.tx_length, c.tx_length);
        if (c.result > 0) {
            const Bytes expected = packet(5, c.payload.empty() ? TYPE_ACK : TYPE_RESPONSE, 6, c.payload);
            EXPECT_EQ(port.writes(), (std::vector<Bytes>{expected}));
            EXPECT_EQ(port.count(Kind::Flush), 2u);
        } else {
            // A refused answer does not touch the port: there is neither a write nor a flush.
            EXPECT_TRUE(port.calls.empty());
        }
    }
}

// A refused answer also gives up the one stored before it, leaving tx_length at -1. A repeat is
// then still recognized and returns 0, but nothing goes out.
TEST_F(PortSlave, AfterATooLongAnswerRepeatsGoUnansweredUntilAnAnswerFits) {
    ASSERT_EQ(klov_slave_initialize(kPort, 5), 8);
    Guarded buffer(16);
    const Bytes data = packet(5, TYPE_DATA, 1, hex("01"));
    ASSERT_EQ(receive(data, buffer), 1);
    ASSERT_EQ(respond(filled(255, 0x41)), 0);
    port.calls.clear();

    EXPECT_EQ(receive(data, buffer), 0);
    EXPECT_TRUE(port.writes().empty());

    // The application may answer again without a new packet: last_sequence is still 1, so this
    // answer carries the number the master waits for.
    ASSERT_EQ(respond(hex("4F 4B")), 10);
    EXPECT_EQ(receive(data, buffer), 0);
    EXPECT_EQ(port.writes().size(), 2u);
    EXPECT_EQ(port.writes().back(), packet(5, TYPE_RESPONSE, 1, hex("4F 4B")));
}

TEST_F(PortSlave, RepeatBeforeAnyBuildSendsTheEmptyStoredAnswer) {
    // Right after load tx_length is 0: the stored answer has no bytes, and
    // the repeat is answered with an empty write.
    Guarded buffer(16);
    // The packet is for 255 because that is the address the slave has before initialize, and
    // sequence 0 matches the starting number. A tx_length of 0 still leads to a write, whereas -1
    // leads to none.
    EXPECT_EQ(receive(packet(255, TYPE_DATA, 0), buffer), 0);
    ASSERT_EQ(port.writes().size(), 1u);
    EXPECT_TRUE(port.writes().at(0).empty());
}

// klov_get_data stops reading at the end of the first complete packet, so what follows waits in
// the port's queue for the next call, unless a reply flushes it away.
TEST_F(PortSlave, TwoQueuedPacketsAreTakenOneACallUnlessATransmissionFlushesTheSecond) {
    ASSERT_EQ(klov_slave_initialize(kPort, 5), 8);
    Guarded buffer(16);
    const Bytes second = packet(5, TYPE_DATA, 2, hex("22"));
    port.feed(packet(5, TYPE_DATA, 1, hex("11")));
    port.feed(second);
    length = 77;
    EXPECT_EQ(klov_get_data(kPort, buffer.data(), &length, buffer.size()), 1);
    EXPECT_EQ(buffer.prefix(1), hex("11"));
    EXPECT_EQ(port.receive_queue.size(), second.size()) << "the second packet stays queued";
    EXPECT_EQ(klov_get_data(kPort, buffer.data(), &length, buffer.size()), 1);
    EXPECT_EQ(buffer.prefix(1), hex("22"));

    // A repeat first: its answer flushes the receive queue, and the packet
    // behind it is lost.
    port.feed(packet(5, TYPE_DATA, 2, hex("22")));
    port.feed(packet(5, TYPE_DATA, 3, hex("33")));
    EXPECT_EQ(klov_get_data(kPort, buffer.data(), &length, buffer.size()), 0);
    EXPECT_EQ(port.writes().size(), 1u);
    EXPECT_TRUE(port.receive_queue.empty());
    // The packet with sequence 3 never reached the slave, so it arrives only if the master sends
    // it again.
    EXPECT_EQ(klov_get_data(kPort, buffer.data(), &length, buffer.size()), 0);
}

TEST_F(PortSlave, EmptyPortGivesZeroAndLeavesBufferAndTimerAlone) {
    ASSERT_EQ(klov_slave_initialize(kPort, 5), 8);
    // The clock is set to a different value below, so a restarted timer would show 999 in place of
    // 123.
    state.link_timer = {123, 456};
    clock.now = 999;
    Guarded buffer(16);
    length = 77;
    EXPECT_EQ(klov_get_data(kPort, buffer.data(), &length, buffer.size()), 0);
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(buffer.untouched());
    // One status query that finds nothing queued is the whole traffic; no read is tried.
    EXPECT_EQ(port.calls, (std::vector<PortCall>{{Kind::Stat, kPort, 0, {}}}));
    EXPECT_EQ(state.link_timer.start_tick, 123u);
}

// Bytes that do not complete a packet set the link timer to the current tick, here 700. The first
// five bytes end inside the payload, after 61, and are kept between the calls, so the second call
// needs just the rest.
TEST_F(PortSlave, PartOfAPacketRestartsTheSharedTimerAndTheRestCompletesIt) {
    ASSERT_EQ(klov_slave_initialize(kPort, 5), 8);
    const Bytes data = packet(5, TYPE_DATA, 1, hex("61 62"));
    clock.now = 700;
    Guarded buffer(16);
    EXPECT_EQ(receive(Bytes(data.begin(), data.begin() + 5), buffer), 0);
    EXPECT_EQ(state.link_timer.start_tick, 700u);
    EXPECT_EQ(receive(Bytes(data.begin() + 5, data.end()), buffer), 1);
    EXPECT_EQ(buffer.prefix(2), hex("61 62"));
}

// The log file appears with the first transmission. Two records are expected: the application's
// answer and the same answer sent again for the repeat. The ACK that initialize prepares is not
// sent and so not logged.
TEST_F(PortSlave, OnlyTransmissionsAreLogged) {
    TempDir dir;
    set_log_directory(dir.path());
    ASSERT_EQ(klov_slave_initialize(kPort, 5), 8);
    Guarded buffer(16);
    ASSERT_EQ(receive(packet(5, TYPE_DATA, 1, hex("61")), buffer), 1);
    EXPECT_FALSE(read_file(dir.path() + "/KLOV.LOG").has_value()) << "nothing received is logged";
    ASSERT_EQ(respond(hex("62")), 9);
    ASSERT_EQ(receive(packet(5, TYPE_DATA, 1, hex("61")), buffer), 0);
    const std::string log = read_file(dir.path() + "/KLOV.LOG").value_or("");
    std::size_t records = 0;
    // Stepping one past each hit keeps find from returning the same place again; the loop ends
    // when no further mark is found.
    for (std::size_t at = 0; (at = log.find("Time=", at)) != std::string::npos; ++at) ++records;
    EXPECT_EQ(records, 2u);
    EXPECT_EQ(log.find(" Rx="), std::string::npos);
}

}  // namespace
}  // namespace klov::testing
