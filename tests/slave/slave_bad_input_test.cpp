// The slave given input outside its interface: answers the builder refuses,
// negative lengths and buffer sizes, null buffers, received counts outside
// 0 to 512, addresses outside 0 to 255 and bodies too short to hold a
// header. Guarded buffers show any write out of bounds.
#include <klov32.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "master/packet_helpers.hpp"
#include "slave/slave.hpp"
#include "state.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

// Calls the slave's exported functions with bad arguments, then checks the result, the length
// handed back and the traces left in the port, the buffers and the slave's record. The tests loop
// over tables and run SetUp by hand before a case, so that it starts from a slave initialized at
// address 5. Three of the tests send the same line down both receive paths: fed to the fake port
// for klov_get_data, and loaded into the caller's buffer for klov_validate_data. On refusal the
// first sets the length to 0, while the second leaves it as it was.
slave::slave_record &slave_state = state.slave_state;

constexpr std::int32_t kPort = 4;

class SlaveBadInput : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // The result 8 does not depend on the address being in range: the tests below expect it
        // for INT32_MIN too.
        ASSERT_EQ(klov_slave_initialize(kPort, 5), 8);
    }
};

TEST_F(SlaveBadInput, RefusedAnswersSendNothingAndWriteNothing) {
    for (const LengthCase &c : refused_lengths()) {
        SCOPED_TRACE(c.name);
        SetUp();
        const Bytes data = data_for(c);
        EXPECT_EQ(klov_send_response(kPort, data.data(), c.length), 0);
        // Looks at the whole call log and not just the writes, so a refused answer may not even
        // query or flush the port.
        EXPECT_TRUE(port.calls.empty());
        EXPECT_EQ(slave_state.tx_length, -1);

        // A fresh start, so that the checks on the record below speak for klov_build_response
        // alone and not for the send before it.
        SetUp();
        Guarded out(KLOV_PACKET_MAX);
        EXPECT_EQ(klov_build_response(kPort, data.data(), c.length, out.data()), 0);
        EXPECT_TRUE(out.untouched());
        EXPECT_TRUE(out.canaries_intact());
        EXPECT_EQ(slave_state.tx_length, -1);
        EXPECT_EQ(slave_state.address, 5) << "the record around tx_packet is intact";
        EXPECT_EQ(slave_state.last_sequence, 0);
    }
}

TEST_F(SlaveBadInput, BufferSizes) {
    struct Case {
        const char *name;
        std::int32_t buffer_size;
        bool null_buffer;  // only for klov_get_data; validate reads its input there
        std::size_t payload;
        std::int32_t result;
    };
    const std::vector<Case> cases{
        {"size 0 and no buffer: no payload", 0, true, 0, 1},
        {"size 0 and no buffer: one byte", 0, true, 1, 0},
        {"size 0: no payload", 0, false, 0, 1},
        {"size -1: no payload", -1, false, 0, 0},
        {"size INT32_MIN: no payload", INT32_MIN, false, 0, 0},
        {"size 6: six bytes", 6, false, 6, 1},
        {"size 6: seven bytes", 6, false, 7, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes payload(c.payload, 0x77);
        // Sequence 1 differs from the 0 that the slave holds after initialize, so the packet
        // counts as new data and the buffer size alone decides the result.
        const Bytes line = packet(5, TYPE_DATA, 1, payload);

        SetUp();
        port.feed(line);
        // A negative size cast straight to size_t would ask for a huge buffer. Sizes of 0 and
        // below therefore give an empty one, where a single byte written lands on a canary.
        Guarded buffer(static_cast<std::size_t>(std::max(c.buffer_size, 0)));
        // 77 is none of the lengths expected below (0 or 6), so the check fails if the call does
        // not set the length.
        std::int32_t length = 77;
        EXPECT_EQ(klov_get_data(kPort, c.null_buffer ? nullptr : buffer.data(), &length, c.buffer_size), c.result);
        EXPECT_EQ(length, c.result == 1 ? static_cast<std::int32_t>(c.payload) : 0);
        if (c.result == 1) {
            EXPECT_EQ(buffer.prefix(c.payload), payload);
        } else {
            EXPECT_TRUE(buffer.untouched());
        }
        EXPECT_TRUE(buffer.canaries_intact());
        if (c.null_buffer) continue;

        // klov_validate_data takes its input in the same buffer; the buffer
        // size only limits the payload written back.
        SetUp();
        Guarded input(64);
        input.load(line);
        length = static_cast<std::int32_t>(line.size());
        EXPECT_EQ(klov_validate_data(kPort, input.data(), &length, c.buffer_size), c.result);
        EXPECT_EQ(length,
                  c.result == 1 ? static_cast<std::int32_t>(c.payload) : static_cast<std::int32_t>(line.size()));
        // An accepted payload is written over the front of the packet it came from. With six
        // bytes, bytes 0 to 5 become 0x77 and the rest of the line stays; a refused packet stays
        // whole.
        Bytes expected_input = line;
        if (c.result == 1) std::copy(payload.begin(), payload.end(), expected_input.begin());
        EXPECT_EQ(input.prefix(line.size()), expected_input);
        EXPECT_TRUE(input.canaries_intact());
    }
}

TEST_F(SlaveBadInput, ValidateTakesAtMost512ReceivedBytes) {
    struct Case {
        const char *name;
        std::int32_t count;
        std::size_t packet_at;
        std::int32_t result;
    };
    // The packet is 11 bytes long. Placed at 501 it fills bytes 501 to 511 and is the last that
    // fits; placed at 502 its closing byte is at index 512, just past the limit, so no complete
    // packet is found.
    const std::vector<Case> cases{
        {"513 bytes, the packet at the start", 513, 0, 1},
        {"600 bytes, the packet at the start", 600, 0, 1},
        {"INT32_MAX bytes, the packet at the start", INT32_MAX, 0, 1},
        {"600 bytes, the packet ending at byte 512", 600, 512 - 11, 1},
        {"600 bytes, the packet crossing byte 512", 600, 512 - 10, 0},
    };
    const Bytes hello = packet(5, TYPE_DATA, 3, hex("68 65 6C"));  // 11 bytes
    ASSERT_EQ(hello.size(), 11u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Guarded buffer(600);
        // Zeros hold no DLE, so the filler cannot be taken for the start or end of a packet.
        std::fill(buffer.data(), buffer.data() + 600, 0x00);
        std::copy(hello.begin(), hello.end(), buffer.data() + c.packet_at);
        std::int32_t length = c.count;
        EXPECT_EQ(klov_validate_data(kPort, buffer.data(), &length, buffer.size()), c.result);
        // Acceptance replaces the count with the payload's 3 bytes; refusal keeps even a count
        // above 512 unchanged.
        EXPECT_EQ(length, c.result == 1 ? 3 : c.count);
        EXPECT_TRUE(buffer.canaries_intact());
    }
}

TEST_F(SlaveBadInput, AddressesOutsideTheByteNeverMatch) {
    for (std::int32_t address : {256, -1, 511, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE("slave address " + std::to_string(address));
        SetUp();
        ASSERT_EQ(klov_slave_initialize(kPort, address), 8);
        // The line is addressed to the low byte, 0 for 256 and INT32_MIN, 255 for -1, 511 and
        // INT32_MAX. A slave that compared just the low bytes would accept it.
        const std::int32_t low = address & 0xFF;
        // Index 2 is the address, after DLE STX. The outgoing packet does take the low byte,
        // although matching goes by the full value.
        EXPECT_EQ(slave_state.tx_packet[2], low);
        const Bytes line = packet(low, TYPE_DATA, 1, hex("01"));
        port.feed(line);
        Guarded buffer(64);
        std::int32_t length = 77;
        EXPECT_EQ(klov_get_data(kPort, buffer.data(), &length, buffer.size()), 0);
        buffer.load(line);
        length = static_cast<std::int32_t>(line.size());
        EXPECT_EQ(klov_validate_data(kPort, buffer.data(), &length, buffer.size()), 0);
        EXPECT_TRUE(port.writes().empty());
        EXPECT_EQ(slave_state.last_sequence, 0);
    }
}

TEST_F(SlaveBadInput, ShortBodiesFromTheLineAndFromCallerBuffers) {
    struct Case {
        const char *name;
        std::int32_t slave_address;
        // Its header reads address 5, TYPE_DATA, sequence 1, but its bytes add up to 22, so the
        // sum refuses it. If those bytes were then read as the header of the empty body, whose
        // sums are 0 and pass, old data would be accepted.
        Bytes before;  // taken first and dropped
        Bytes line;
        std::int32_t port_result;
        bool port_answers_with_ack;
        std::int32_t buffer_result;
    };
    // The check needs both running sums to be multiples of 255. 1E E1 gives 30 + 225 = 255, but
    // the second sum is 30 + 255 = 285 and fails. FF FF gives 510 and 255 + 510 = 765, so both
    // pass and the sums alone cannot keep it out.
    const std::vector<Case> cases{
        {"empty body behind a dropped body whose header would be new data", 5, frame(hex("05 11 00 00")),
         hex("10 02 10 03"), 0, false, 0},
        {"one byte whose sum is a multiple of 255", 5, {}, frame(hex("FF")), 0, false, 0},
        {"one zero byte", 5, {}, frame(hex("00")), 0, false, 0},
        {"two bytes: address 30, TYPE_DATA with sequence 14, byte sum right", 30, {}, frame(hex("1E E1")), 0, false, 0},
        {"two bytes: address 15, TYPE_INIT with sequence 15, byte sum right", 15, {}, frame(hex("0F F0")), 0, false, 0},
        {"three bytes of noise: address 5, TYPE_DATA, byte sum right", 5, {}, frame(hex("05 11 E9")), 0, false, 0},
        {"two bytes passing both sums: address 255, type 15", 255, {}, frame(hex("FF FF")), 0, false, 0},
        {"three bytes failing the sum", 5, {}, frame(hex("05 11 E8")), 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Addresses 30, 15 and 255 equal the first byte of their bodies, so a mismatched address
        // is not what refuses those rows.
        ASSERT_EQ(klov_slave_initialize(kPort, c.slave_address), 8);
        Guarded buffer(8);
        std::int32_t length = 77;
        if (!c.before.empty()) {
            port.feed(c.before);
            ASSERT_EQ(klov_get_data(kPort, buffer.data(), &length, buffer.size()), 0);
        }
        port.feed(c.line);
        EXPECT_EQ(klov_get_data(kPort, buffer.data(), &length, buffer.size()), c.port_result);
        EXPECT_EQ(length, 0);
        // Covers the dropped packet as well, since both calls were given this buffer.
        EXPECT_TRUE(buffer.untouched());
        EXPECT_TRUE(buffer.canaries_intact());
        const std::vector<Bytes> expected_writes =
            c.port_answers_with_ack ? std::vector<Bytes>{packet(c.slave_address, TYPE_ACK, 0)} : std::vector<Bytes>{};
        EXPECT_EQ(port.writes(), expected_writes);

        // The second path needs its own start, with the earlier packet dropped again through
        // klov_validate_data, so that what it left behind comes from the same call.
        SetUp();
        ASSERT_EQ(klov_slave_initialize(kPort, c.slave_address), 8);
        Guarded input(64);
        if (!c.before.empty()) {
            input.load(c.before);
            length = static_cast<std::int32_t>(c.before.size());
            ASSERT_EQ(klov_validate_data(kPort, input.data(), &length, input.size()), 0);
        }
        input.load(c.line);
        length = static_cast<std::int32_t>(c.line.size());
        EXPECT_EQ(klov_validate_data(kPort, input.data(), &length, input.size()), c.buffer_result);
        EXPECT_EQ(length, c.buffer_result == 1 ? 0 : static_cast<std::int32_t>(c.line.size()));
        EXPECT_TRUE(input.canaries_intact());
    }
}

}  // namespace
}  // namespace klov::testing
