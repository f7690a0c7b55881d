// The packet builder: wire bytes, check bytes, DLE doubling, the contents
// of the output after every kind of failure, and hostile sizes.
#include <klov32.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "codec/builder.hpp"
#include "codec/constants.hpp"
#include "codec_cases.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

using namespace codec_tests;

using BuildFn = std::int32_t (*)(std::int32_t, std::int32_t, std::int32_t, const std::uint8_t *, std::int32_t,
                                 std::uint8_t *, std::int32_t);

// Pairs a label for failure traces with a function to call, so a test can loop over kEntryPoints
// and put both builders through the same cases. Both members are plain pointers: the lambda in the
// table captures nothing and therefore converts to BuildFn.
struct EntryPoint {
    const char *name;
    BuildFn build;
};

// The exported function and the internal one must behave the same. The
// exported one is called through a plain function, since on 32-bit Windows
// it has the __stdcall convention and the internal one does not.
const EntryPoint kEntryPoints[] = {
    {"klov_make_packet",
     [](std::int32_t address, std::int32_t type, std::int32_t sequence, const std::uint8_t *data, std::int32_t length,
        std::uint8_t *output, std::int32_t output_size) {
         return klov_make_packet(address, type, sequence, data, length, output, output_size);
     }},
    {"codec::make_packet", &codec::make_packet},
};

class PacketBuilder : public LibraryTest {};

// Runs each worked example four times, through two entry points and with two fills. A build that
// fails may still leave bytes behind, so the whole output is compared and not just the result. "C0
// is DLE, size 10" returns -1 but leaves nine bytes, the opening and the doubled body, because the
// two closing bytes would need size 11.
TEST_F(PacketBuilder, WorkedExamplesGiveTheirResultAndBytesAndNeverWriteBeyondTheOutputSize) {
    for (const EntryPoint &entry : kEntryPoints) {
        for (const BuildCase &c : builder_examples()) {
            for (std::uint8_t fill : kFills) {
                SCOPED_TRACE(std::string(entry.name) + ": " + c.name + ", fill " + std::to_string(fill));
                GuardedBuffer out(static_cast<std::size_t>(c.output_size), fill);
                const std::int32_t result =
                    entry.build(c.address, c.type, c.sequence, c.payload.data(),
                                static_cast<std::int32_t>(c.payload.size()), out.data(), out.size());
                EXPECT_EQ(result, c.result);
                // holding pads the expected bytes with the fill up to the output size, so this
                // also proves that the rest of the buffer was left alone. A stray byte that
                // happens to equal one fill shows up under the other.
                EXPECT_EQ(to_hex(out.contents()), to_hex(out.holding(c.written)));
                EXPECT_TRUE(out.guards_intact());
                // Only a successful result is a length. For a failed build, written lists what was
                // left in the output, and its size has no relation to the -1.
                if (c.result > 0) {
                    EXPECT_EQ(static_cast<std::size_t>(c.result), c.written.size());
                }
            }
        }
    }
}

TEST_F(PacketBuilder, AddressTypeAndSequenceAreReducedToTheirLowBits) {
    struct Fields {
        std::int32_t address, type, sequence;
    };
    // Each row reduces to address 255, type 15 and sequence 15. In the third row 255 + 256 * 7 is
    // 2047, whose low eight bits are 255, while 63 and 159 both have 15 in their low four bits.
    // Sequence goes in the high half of the control byte and type in the low half, which gives FF.
    const Fields equivalents[] = {
        {511, 31, 31},
        {-1, -1, -1},
        {255 + 256 * 7, 15 + 16 * 3, 15 + 16 * 9},
        {INT32_MAX, INT32_MAX, INT32_MAX},
    };
    const Bytes payload = hex("01 02 03");
    // For this body the running sums end at 6 and 10, so the check bytes are EF (510 - 6 - 10 =
    // 494, less 255 is 239) and 0A. Neither is a DLE, and the packet is 11 bytes long.
    const Bytes expected = reference_packet(0xFF, 0xFF, payload);
    for (const Fields &f : equivalents) {
        SCOPED_TRACE(std::to_string(f.address) + "/" + std::to_string(f.type) + "/" + std::to_string(f.sequence));
        GuardedBuffer out(KLOV_PACKET_MAX, 0xA5);
        const std::int32_t result =
            klov_make_packet(f.address, f.type, f.sequence, payload.data(), 3, out.data(), KLOV_PACKET_MAX);
        ASSERT_EQ(result, static_cast<std::int32_t>(expected.size()));
        EXPECT_EQ(to_hex(out.contents()), to_hex(out.holding(expected)));
    }
    // Low bits that differ give a different packet: the reduction keeps them.
    GuardedBuffer other(KLOV_PACKET_MAX, 0xA5);
    // INT32_MIN has only its top bit set, so all three fields reduce to 0 and the address and
    // control bytes are both 00.
    ASSERT_GT(klov_make_packet(INT32_MIN, INT32_MIN, INT32_MIN, payload.data(), 3, other.data(), KLOV_PACKET_MAX), 0);
    EXPECT_EQ(to_hex(other.contents()), to_hex(other.holding(reference_packet(0x00, 0x00, payload))));
}

TEST_F(PacketBuilder, EmptyPayloadWithNullDataBuildsAnEightBytePacket) {
    // Eight bytes is the smallest packet: two opening, address, control, two check bytes and two
    // closing. The buffer has exactly that size, so this is also the tightest fit. The sums over
    // 01 00 are 1 and 2, giving 510 - 1 - 2 = 507, less 255 is 252 or FC, and then 02.
    GuardedBuffer out(8, 0xA5);
    EXPECT_EQ(klov_make_packet(1, TYPE_INIT, 0, nullptr, 0, out.data(), out.size()), 8);
    EXPECT_EQ(to_hex(out.contents()), "10 02 01 00 FC 02 10 03");
    EXPECT_TRUE(out.guards_intact());
}

TEST_F(PacketBuilder, StxAndEtxInsideTheBodyAreSentAsSingleBytes) {
    // Address STX, control ETX (sequence 0, type 3) and a payload of both.
    const Bytes payload = hex("02 03 02 03");
    GuardedBuffer out(KLOV_PACKET_MAX, 0xA5);
    const std::int32_t result = klov_make_packet(codec::STX, 3, 0, payload.data(), 4, out.data(), KLOV_PACKET_MAX);
    const Bytes body = reference_body(0x02, 0x03, payload);
    ASSERT_EQ(result, static_cast<std::int32_t>(body.size() + 4));
    // The expected packet is put together by hand rather than with framed, so nothing in it is
    // doubled. That holds because the check bytes of this body, BD and 33, are not DLE either. The
    // total is 8 body bytes plus 4 delimiter bytes.
    EXPECT_EQ(to_hex(out.contents()), to_hex(out.holding(concat(concat(hex("10 02"), body), hex("10 03")))));
}

TEST_F(PacketBuilder, CheckBytesAreNeverZeroAndMakeBothSumsMultiplesOf255) {
    // Every address and control byte over an empty payload and over one of
    // each byte value covers remainders of 0 for both sums.
    std::array<std::uint8_t, KLOV_PACKET_MAX> out{};
    // These count how often a check byte came out as 255, the value sent in place of 0. Without
    // them the test could pass even if the inputs stopped reaching that case.
    int c0_was_255 = 0;
    int c1_was_255 = 0;
    for (int address = 0; address < 256; ++address) {
        for (int control = 0; control < 256; ++control) {
            const std::uint8_t payload[1] = {static_cast<std::uint8_t>(address ^ control)};
            for (std::int32_t length : {0, 1}) {
                // The control byte is split into the two arguments that the builder joins again:
                // 0x21 becomes type 1 and sequence 2.
                const std::int32_t result = klov_make_packet(address, control & 0x0F, control >> 4, payload, length,
                                                             out.data(), KLOV_PACKET_MAX);
                ASSERT_GE(result, 8);
                // Undo the doubling to get the body back.
                Bytes body;
                // The range leaves out the two opening and two closing bytes. After a DLE the
                // extra increment skips its twin, so 10 10 on the wire adds one 10 to the body.
                for (std::int32_t i = 2; i < result - 2; ++i) {
                    body.push_back(out[static_cast<std::size_t>(i)]);
                    if (out[static_cast<std::size_t>(i)] == codec::DLE) ++i;
                }
                ASSERT_EQ(body.size(), static_cast<std::size_t>(4 + length));
                const std::uint8_t c0 = body[body.size() - 2];
                const std::uint8_t c1 = body[body.size() - 1];
                ASSERT_NE(c0, 0);
                ASSERT_NE(c1, 0);
                c0_was_255 += c0 == 255 ? 1 : 0;
                c1_was_255 += c1 == 255 ? 1 : 0;
                // The sums can run without reduction because the body has at most five bytes: s1
                // stays within 1275 and s2 within 3825. For address 0, control 0 and no payload
                // the body is 00 00 FF FF, and the sums are 510 and 1020 - 255 = 765, both
                // multiples of 255.
                unsigned s1 = 0;
                unsigned s2 = 0;
                for (std::uint8_t b : body) {
                    s1 += b;
                    s2 += s1;
                }
                ASSERT_EQ(s1 % 255, 0u) << to_hex(body);
                ASSERT_EQ(s2 % 255, 0u) << to_hex(body);
                ASSERT_EQ(body, reference_body(static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(control),
                                               Bytes(payload, payload + length)));
            }
        }
    }
    EXPECT_GT(c0_was_255, 0);
    EXPECT_GT(c1_was_255, 0);
}

TEST_F(PacketBuilder, ResultIsNeverZeroAndNeverAboveTheOutputSize) {
    // Every output size from 0 to 20 around payloads that need doubling and
    // payloads that do not.
    const Bytes payloads[] = {hex(""), hex("61 62 63"), hex("10 10"), hex("67 38"), hex("10 10 10 10 10 10")};
    for (const Bytes &payload : payloads) {
        // Address 16 is itself a DLE, so even the empty payload needs doubling: its packet has 9
        // bytes and is refused at size 8, although 8 would hold it undoubled. Six DLE payload
        // bytes make a 10-byte body with seven DLEs, 17 bytes doubled and 21 with the delimiters,
        // so that payload is refused at each size tried here.
        const Bytes packet = reference_packet(0x10, 0x21, payload);
        for (std::int32_t size = 0; size <= 20; ++size) {
            for (std::uint8_t fill : kFills) {
                SCOPED_TRACE(to_hex(payload) + ", size " + std::to_string(size));
                GuardedBuffer out(static_cast<std::size_t>(size), fill);
                const std::int32_t result = klov_make_packet(
                    16, 1, 2, payload.data(), static_cast<std::int32_t>(payload.size()), out.data(), size);
                EXPECT_NE(result, 0);
                EXPECT_LE(result, size);
                EXPECT_TRUE(out.guards_intact());
                if (size >= static_cast<std::int32_t>(packet.size())) {
                    EXPECT_EQ(result, static_cast<std::int32_t>(packet.size()));
                } else {
                    EXPECT_EQ(result, -1);
                }
            }
        }
    }
}

// Lengths and sizes outside the interface: refused with -1 before anything
// is written, and the data pointer is never read.
TEST_F(PacketBuilder, HostileLengthsAndSizesAreRefusedWithNothingWritten) {
    struct Case {
        const char *name;
        std::int32_t length;
        std::int32_t output_size;
    };
    // A packet needs at least length + 8 bytes, and the large lengths sit around the point where
    // that sum leaves the 32-bit range. INT32_MAX - 7 plus 8 is one too many, while INT32_MAX - 8
    // plus 8 is exactly INT32_MAX and must be refused by comparison with size 512. Length 0 with
    // size 7 is one byte short of the smallest packet.
    const Case cases[] = {
        {"length -1", -1, 512},
        {"length -5", -5, 512},
        {"length INT32_MIN", INT32_MIN, 512},
        {"length -1, size INT32_MAX", -1, INT32_MAX},
        {"length INT32_MIN, size INT32_MAX", INT32_MIN, INT32_MAX},
        {"length INT32_MAX, small size", INT32_MAX, 512},
        {"length INT32_MAX - 7, small size", INT32_MAX - 7, 512},
        {"length INT32_MAX - 8, small size", INT32_MAX - 8, 512},
        {"length INT32_MAX, size INT32_MAX", INT32_MAX, INT32_MAX},
        {"length INT32_MAX - 7, size INT32_MAX", INT32_MAX - 7, INT32_MAX},
        {"length INT32_MAX, negative size", INT32_MAX, -1},
        {"length INT32_MAX, size INT32_MIN", INT32_MAX, INT32_MIN},
        {"length 0, size 0", 0, 0},
        {"length 0, size 7", 0, 7},
        {"length 0, size -1", 0, -1},
        {"length 0, size INT32_MIN", 0, INT32_MIN},
        {"length 3, negative size", 3, -8},
    };
    for (const EntryPoint &entry : kEntryPoints) {
        for (const Case &c : cases) {
            for (std::uint8_t fill : kFills) {
                SCOPED_TRACE(std::string(entry.name) + ": " + c.name);
                // The real buffer is 16 bytes whatever the size claims; the
                // guards catch any write before or behind it.
                GuardedBuffer out(16, fill);
                // With null data, an attempt to read the payload would most likely crash the test
                // instead of passing unnoticed.
                const std::int32_t result = entry.build(1, 1, 1, nullptr, c.length, out.data(), c.output_size);
                EXPECT_EQ(result, -1);
                EXPECT_EQ(to_hex(out.contents()), to_hex(out.holding({})));
                EXPECT_TRUE(out.guards_intact());
            }
        }
    }
}

// The size is just an upper limit: the builder must not clear or fill the output up to it. The
// real buffer has 32 bytes, so the 21 behind the 11-byte packet and then the guards show any such
// write.
TEST_F(PacketBuilder, HugeOutputSizeWritesOnlyThePacket) {
    const Bytes payload = hex("61 62 63");
    for (std::int32_t size : {INT32_MAX, INT32_MAX - 1, 1 << 30}) {
        for (std::uint8_t fill : kFills) {
            SCOPED_TRACE(size);
            GuardedBuffer out(32, fill);
            EXPECT_EQ(klov_make_packet(1, 1, 1, payload.data(), 3, out.data(), size), 11);
            EXPECT_EQ(to_hex(out.contents()), to_hex(out.holding(hex("10 02 01 11 61 62 63 31 95 10 03"))));
            EXPECT_TRUE(out.guards_intact());
        }
    }
}

class CheckBytes : public LibraryTest {};

// The capacity covers the whole buffer, counted bytes included, so five bytes need a capacity of 7
// and the result is the new length 7. For 01 11 64 the sums are 118 and 137, 510 - 118 - 137 is
// 255, whose remainder is 0, and the first check byte is therefore sent as FF.
TEST_F(CheckBytes, AreWrittenBehindTheCountedBytesWhenTheyFit) {
    struct Case {
        Bytes bytes;
        std::int32_t capacity;
        std::int32_t result;
        Bytes written;
    };
    const Case cases[] = {
        {hex("01 11 61 62 63"), 7, 7, hex("01 11 61 62 63 31 95")},
        {hex("01 11 61 62 63"), KLOV_PACKET_MAX, 7, hex("01 11 61 62 63 31 95")},
        {hex("01 11 64"), 5, 5, hex("01 11 64 FF 89")},
        {hex("00 00"), 4, 4, hex("00 00 FF FF")},
        {hex(""), 2, 2, hex("FF FF")},
        {hex("01 11 61 62 63"), 6, -1, hex("01 11 61 62 63")},
        {hex("01 11 61 62 63"), -1, -1, hex("01 11 61 62 63")},
    };
    for (const Case &c : cases) {
        for (std::uint8_t fill : kFills) {
            SCOPED_TRACE(to_hex(c.bytes) + ", capacity " + std::to_string(c.capacity));
            // There is always real room for the two check bytes, even in the refused cases, so a
            // write made in spite of the refusal lands in the contents and fails the comparison.
            GuardedBuffer out(c.bytes.size() + 2, fill);
            std::copy(c.bytes.begin(), c.bytes.end(), out.data());
            EXPECT_EQ(codec::append_check_bytes(out.data(), static_cast<std::int32_t>(c.bytes.size()), c.capacity),
                      c.result);
            EXPECT_EQ(to_hex(out.contents()), to_hex(out.holding(c.written)));
            EXPECT_TRUE(out.guards_intact());
        }
    }
}

// Both counts overflow when 2 is added: INT32_MAX - 1 plus 2 is already one above the limit. A
// wrapped, negative sum would look as if it fitted the capacity. The buffer has only 8 bytes, so
// the refusal has to come before the sums are computed.
TEST_F(CheckBytes, CountNearTheIntegerLimitIsRefusedWithoutReading) {
    GuardedBuffer out(8, 0xA5);
    EXPECT_EQ(codec::append_check_bytes(out.data(), INT32_MAX, INT32_MAX), -1);
    EXPECT_EQ(codec::append_check_bytes(out.data(), INT32_MAX - 1, INT32_MAX), -1);
    EXPECT_EQ(to_hex(out.contents()), to_hex(out.holding({})));
    EXPECT_TRUE(out.guards_intact());
}

class EscapeDoubling : public LibraryTest {};

TEST_F(EscapeDoubling, DoublesEveryEscapeByteInPlaceOrRefusesWithTheBodyUnchanged) {
    struct Case {
        const char *name;
        Bytes bytes;
        // Kept apart from bytes.size() so that a case can pass a count that does not match the
        // bytes present, such as 259 or INT32_MAX.
        std::int32_t count;
        std::int32_t capacity;
        std::uint8_t escape;
        std::int32_t result;
        Bytes written;
    };
    // The result is the new length, or -1 when the doubled body does not fit: 01 10 10 would grow
    // to 5 bytes and is refused at capacity 4. Counts of zero or below come back unchanged, so a
    // -1 handed in as a count stays -1. Count 259 is refused although the capacity of 1024 would
    // hold it even if each byte were doubled.
    const Case cases[] = {
        {"no escape byte", hex("01 02 03"), 3, 3, codec::DLE, 3, hex("01 02 03")},
        {"one DLE", hex("01 10 03"), 3, 4, codec::DLE, 4, hex("01 10 10 03")},
        {"only DLE", hex("10 10 10"), 3, 6, codec::DLE, 6, hex("10 10 10 10 10 10")},
        {"doubled body one over capacity", hex("01 10 10"), 3, 4, codec::DLE, -1, hex("01 10 10")},
        {"other escape byte", hex("7E 10 7E"), 3, 8, 0x7E, 5, hex("7E 7E 10 7E 7E")},
        {"count 0", hex("10"), 0, 8, codec::DLE, 0, hex("10")},
        {"count -1 passes through", hex("10"), -1, 8, codec::DLE, -1, hex("10")},
        {"count -5", hex("10"), -5, 8, codec::DLE, -5, hex("10")},
        {"count INT32_MIN", hex("10"), INT32_MIN, 8, codec::DLE, INT32_MIN, hex("10")},
        {"count 259", hex("10"), 259, 1024, codec::DLE, -1, hex("10")},
        {"count INT32_MAX", hex("10"), INT32_MAX, INT32_MAX, codec::DLE, -1, hex("10")},
    };
    for (const Case &c : cases) {
        for (std::uint8_t fill : kFills) {
            SCOPED_TRACE(c.name);
            GuardedBuffer out(8, fill);
            std::copy(c.bytes.begin(), c.bytes.end(), out.data());
            EXPECT_EQ(codec::stuff_escapes(out.data(), c.count, c.capacity, c.escape), c.result);
            EXPECT_EQ(to_hex(out.contents()), to_hex(out.holding(c.written)));
            EXPECT_TRUE(out.guards_intact());
        }
    }
}

// 258 is the address, the control byte, 254 payload bytes and two check bytes; the table above has
// 259 refused. With DLE as the byte the body grows to 516 bytes, so the limit applies to the count
// before doubling.
TEST_F(EscapeDoubling, AcceptsBodiesOfUpTo258Bytes) {
    for (std::uint8_t byte : {std::uint8_t{0x61}, codec::DLE}) {
        for (std::int32_t count : {257, 258}) {
            SCOPED_TRACE(std::to_string(byte) + " x " + std::to_string(count));
            const Bytes body(static_cast<std::size_t>(count), byte);
            const Bytes expected = doubled(body);
            // The buffer is exactly as long as the doubled body, so the doubling must succeed with
            // no spare byte, and one byte too many would hit the guard.
            GuardedBuffer out(expected.size(), 0xA5);
            std::copy(body.begin(), body.end(), out.data());
            EXPECT_EQ(codec::stuff_escapes(out.data(), count, out.size(), codec::DLE),
                      static_cast<std::int32_t>(expected.size()));
            EXPECT_EQ(out.contents(), expected);
            EXPECT_TRUE(out.guards_intact());
        }
    }
}

}  // namespace
}  // namespace klov::testing
