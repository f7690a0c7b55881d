// The receiver's checks: the two body sums, parse_body, and is_klov_packet with
// the decoder it shares with klov_validate_data.
#include <klov32.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/builder.hpp"
#include "codec/constants.hpp"
#include "codec/decoder.hpp"
#include "codec/fletcher.hpp"
#include "codec/parser.hpp"
#include "codec_cases.hpp"
#include "state.hpp"
#include "support/codec_steps.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

using namespace codec_tests;

// Covers the two sums on their own, with no lower limit on the length: an empty body passes here,
// while check_body further down refuses it as too short.
class BodySums : public LibraryTest {};

// The first sum adds the bytes, the second adds the running totals of the first, both modulo 255.
// For 80 7F the first is 128 + 127 = 255, so 0, but the second is 128 + 255 = 383, so 128, and the
// body fails. Position therefore counts: with 61 and 62 swapped in the abc body the first sum
// stays 0 and the second becomes 1.
TEST_F(BodySums, PassWhenBothFletcherSumsAreMultiplesOf255) {
    struct Case {
        const char *name;
        Bytes body;
        bool passes;
    };
    // The lost-byte rows show why the second sum notices a missing 00 or FF. Neither changes the
    // byte sum, but the running total at that place, 115 after 01 11 61, is then added once less,
    // so the second sum ends at 140 instead of 0. The last row has both sums at 0 and fails on
    // length alone: 257 is the limit, made of two header bytes, 253 of payload and two check
    // bytes.
    const Case cases[] = {
        {"empty", hex(""), true},
        {"one byte FF", hex("FF"), true},
        {"one byte 00", hex("00"), true},
        {"one byte 01", hex("01"), false},
        {"byte sum right, second sum not", hex("80 7F"), false},
        {"data abc", kBodyAbc, true},
        {"ack from 5", hex("05 02 EC 0C"), true},
        {"C0 one off", hex("01 11 61 62 63 31 96"), false},
        {"C1 wrong, byte sum right", hex("01 11 61 62 63 32 94"), false},
        {"payload reordered", hex("01 11 63 62 61 31 95"), false},
        {"61 00 62 sent", hex("01 11 61 00 62 5A CF"), true},
        {"61 00 62 sent, the 00 lost", hex("01 11 61 62 5A CF"), false},
        {"61 FF 62 sent", hex("01 11 61 FF 62 5A CF"), true},
        {"61 FF 62 sent, the FF lost", hex("01 11 61 62 5A CF"), false},
        {"two bytes swapped that the byte sum cannot see", hex("01 11 62 61 63 31 95"), false},
        {"257 bytes FF", Bytes(257, 0xFF), true},
        {"257 bytes 01", Bytes(257, 0x01), false},
        {"258 bytes FF: longer than any delivered body", Bytes(258, 0xFF), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_body_sums(c.body.data(), static_cast<std::int32_t>(c.body.size())), c.passes);
    }
}

// Works from bodies made by reference_body, so the expected check bytes do not come from the
// library's builder.
TEST_F(BodySums, EveryBuiltBodyPassesAndNoSingleByteChangeDoes) {
    // Every body a builder makes passes, and changing any one byte of it to
    // any other value fails (the byte sum alone already catches these; the
    // second sum catches what cancels in the first).
    std::uint32_t seed = 99;
    // Size 0 leaves just the header and the check bytes, and the last size gives the 257-byte
    // body, the longest that the sums accept.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{KLOV_RECEIVE_PAYLOAD_MAX}}) {
        Bytes payload(size);
        // The fixed seed gives the same payload bytes on each run, so a failure can be repeated.
        // The shift takes the upper bits of the generator, because the low bits of such a
        // generator repeat after a short period.
        for (auto &b : payload) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
        Bytes body = reference_body(0x05, 0x31, payload);
        SCOPED_TRACE(size);
        ASSERT_TRUE(check_body_sums(body.data(), static_cast<std::int32_t>(body.size())));
        for (std::size_t i = 0; i < body.size(); ++i) {
            const std::uint8_t kept = body[i];
            // With the wrap at 256 these are one up, the top bit flipped, and two down. Modulo 255
            // the byte sum then moves by 1, by 128 or 127, or by 254 or 253, and so cannot return
            // to 0. The exception is FF plus 1, which wraps to 00 and is skipped below.
            for (int delta : {1, 0x80, 0xFE}) {
                body[i] = static_cast<std::uint8_t>(kept + delta);
                // A change of 255 in a byte cannot be seen by sums taken
                // modulo 255 (00 and FF are alike to them).
                if ((kept == 0x00 && body[i] == 0xFF) || (kept == 0xFF && body[i] == 0x00)) continue;
                ASSERT_FALSE(check_body_sums(body.data(), static_cast<std::int32_t>(body.size())))
                    << "byte " << i << " changed by " << delta;
            }
            // Put the byte back before moving on, or the next position would be tested on a body
            // with two changes, which might cancel.
            body[i] = kept;
        }
    }
}

// Covers check_body, which gives the reason for a refusal together with both remainders, where the
// sums above give just pass or fail.
class BodyCheck : public LibraryTest {};

// The length is judged before the sums: 01 02 02 has remainders 5 and 9, yet its verdict is
// short_body, not bad_sum. The byte sum comes next, so a body with both sums wrong is a bad_sum,
// and bad_second_sum means that the first remainder was 0.
TEST_F(BodyCheck, GivesTheVerdictInItsOrderWithBothRemainders) {
    struct Case {
        const char *name;
        Bytes body;
        codec::body_verdict verdict;
        // Remainders modulo 255 over the whole body, check bytes included. A byte counts in the
        // second once for its own place and once for each byte after it: raising 63 to 64 in the
        // abc body, with two bytes behind it, gives 1 and 3.
        std::uint32_t first, second;
    };
    using codec::body_verdict;
    const Case cases[] = {
        {"data abc", kBodyAbc, body_verdict::ok, 0, 0},
        {"ack from 5", hex("05 02 EC 0C"), body_verdict::ok, 0, 0},
        {"four zero bytes", hex("00 00 00 00"), body_verdict::ok, 0, 0},
        {"empty", hex(""), body_verdict::short_body, 0, 0},
        {"three bytes passing both sums", hex("00 00 FF"), body_verdict::short_body, 0, 0},
        {"three bytes, byte sum 5", hex("01 02 02"), body_verdict::short_body, 5, 9},
        {"C0 one off", hex("01 11 61 62 63 31 96"), body_verdict::bad_sum, 1, 1},
        {"a payload byte one up", hex("01 11 61 62 64 31 95"), body_verdict::bad_sum, 1, 3},
        {"C1 wrong, byte sum right", hex("01 11 61 62 63 32 94"), body_verdict::bad_second_sum, 0, 1},
        {"payload reordered", hex("01 11 62 61 63 31 95"), body_verdict::bad_second_sum, 0, 1},
        {"257 bytes FF", Bytes(257, 0xFF), body_verdict::ok, 0, 0},
        {"258 bytes FF: longer than a receiver delivers", Bytes(258, 0xFF), body_verdict::long_body, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The remainders are compared for refused bodies too, so check_body has to fill them in
        // whatever the verdict.
        const codec::body_check check = codec::check_body(c.body.data(), static_cast<std::int32_t>(c.body.size()));
        EXPECT_EQ(check.verdict, c.verdict);
        EXPECT_EQ(check.sums.first, c.first);
        EXPECT_EQ(check.sums.second, c.second);
        EXPECT_EQ(check.ok(), c.verdict == body_verdict::ok);
        // The library's own test agrees with the verdict.
        EXPECT_EQ(codec::body_is_valid(c.body.data(), static_cast<std::int32_t>(c.body.size())), check.ok());
    }
}

// For both sums of the closed body to reach 0, C0 must equal minus (first + second) and C1 must
// equal second, modulo 255. For 01 11 61 62 63 the content sums are 57 and 149, so C0 is 255 - 206
// = 49, hex 31, and C1 is 149, hex 95.
TEST_F(BodyCheck, TheCheckBytesOfTheContentSumsAreTheOnesTheBuilderAppends) {
    // Whatever the content, the two check bytes computed from its sums are
    // those of the builder, and the body they close passes.
    std::uint32_t seed = 7;
    // From a bare two-byte header up to 255 bytes, which the check bytes bring to exactly 257.
    for (std::size_t size : {std::size_t{2}, std::size_t{3}, std::size_t{40}, std::size_t{255}}) {
        for (int round = 0; round < 50; ++round) {
            Bytes content(size);
            for (auto &b : content) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
            // One side of the comparison: the sums are taken over the content alone, before there
            // is room for check bytes.
            const codec::check_bytes checks =
                codec::check_bytes_of(codec::fletcher(content.data(), static_cast<std::int32_t>(size)));
            Bytes body = content;
            // Room for exactly two more bytes, so the builder must succeed with nothing to spare
            // and return the full length.
            body.resize(size + 2);
            ASSERT_EQ(codec::append_check_bytes(body.data(), static_cast<std::int32_t>(size),
                                                static_cast<std::int32_t>(size + 2)),
                      static_cast<std::int32_t>(size + 2));
            EXPECT_EQ(body[size], checks.c0);
            EXPECT_EQ(body[size + 1], checks.c1);
            // Where the arithmetic asks for 0 the byte has to be FF, which counts the same modulo
            // 255. A check byte of 00 would still pass the sums, so this rule needs its own test.
            EXPECT_NE(checks.c0, 0);
            EXPECT_NE(checks.c1, 0);
            EXPECT_EQ(codec::check_body(body.data(), static_cast<std::int32_t>(body.size())).verdict,
                      size + 2 <= 257 ? codec::body_verdict::ok : codec::body_verdict::long_body);
        }
    }
}

// Covers the step after the check: splitting a body into header and payload, with the payload
// copied into a destination whose size the caller states.
class ParseBody : public LibraryTest {};

// The result is the payload length, the body less four bytes, so 0 is a success and -1 the
// refusal. The second body byte holds the sequence in its high half and the type in its low half:
// 73 gives sequence 7 and TYPE_RESPONSE. Bodies under four bytes are refused even with good sums.
// FF FF shows why: its payload length would be -2, which would seem to fit a destination of size
// -2.
TEST_F(ParseBody, AcceptsOrRefusesAndSplitsTheBody) {
    struct Case {
        const char *name;
        Bytes body;
        // The size claimed to parse_body, not the real room. A negative size is refused even when
        // there is no payload to copy.
        std::int32_t destination_size;
        std::int32_t result;
        // With result >= 0.
        std::int32_t address, type, sequence;
        Bytes payload;
    };
    const Case cases[] = {
        {"data abc", kBodyAbc, 3, 3, 1, TYPE_DATA, 1, hex("61 62 63")},
        {"data abc, roomy destination", kBodyAbc, 512, 3, 1, TYPE_DATA, 1, hex("61 62 63")},
        {"data abc, destination one short", kBodyAbc, 2, -1, 0, 0, 0, {}},
        {"data abc, destination size 0", kBodyAbc, 0, -1, 0, 0, 0, {}},
        {"data abc, negative destination size", kBodyAbc, -1, -1, 0, 0, 0, {}},
        {"payload byte changed", hex("01 11 61 62 64 31 95"), KLOV_PACKET_MAX, -1, 0, 0, 0, {}},
        {"C1 wrong, byte sum right", hex("01 11 61 62 63 32 94"), KLOV_PACKET_MAX, -1, 0, 0, 0, {}},
        {"payload reordered", hex("01 11 63 62 61 31 95"), KLOV_PACKET_MAX, -1, 0, 0, 0, {}},
        {"ack from 5 into size 0", hex("05 02 EC 0C"), 0, 0, 5, TYPE_ACK, 0, {}},
        {"ack from 5 into negative size", hex("05 02 EC 0C"), -1, -1, 0, 0, 0, {}},
        {"address 0x80", reference_body(0x80, 0x73, hex("4F 4B")), 2, 2, 128, TYPE_RESPONSE, 7, hex("4F 4B")},
        {"address 0xFF", reference_body(0xFF, 0xF0, {}), 0, 0, 255, TYPE_INIT, 15, {}},
        {"four zero bytes: the shortest body", hex("00 00 00 00"), 0, 0, 0, TYPE_INIT, 0, {}},
        {"three-byte noise with a good byte sum", hex("05 11 E9"), KLOV_PACKET_MAX, -1, 0, 0, 0, {}},
        {"three-byte body passing both sums", hex("00 00 FF"), KLOV_PACKET_MAX, -1, 0, 0, 0, {}},
        {"two-byte body passing both sums", hex("FF FF"), KLOV_PACKET_MAX, -1, 0, 0, 0, {}},
        {"two-byte body, negative size", hex("FF FF"), -2, -1, 0, 0, 0, {}},
        {"empty body", hex(""), KLOV_PACKET_MAX, -1, 0, 0, 0, {}},
        {"one byte FF", hex("FF"), KLOV_PACKET_MAX, -1, 0, 0, 0, {}},
        {"one byte 00", hex("00"), KLOV_PACKET_MAX, -1, 0, 0, 0, {}},
    };
    for (const Case &c : cases) {
        // Repeated with different fills, because a stray write of a byte equal to one fill would
        // go unnoticed in that round.
        for (std::uint8_t fill : kFills) {
            SCOPED_TRACE(c.name);
            // Eight bytes are enough even where the row claims 512, since the longest payload
            // accepted here has three. A copy that ran past the payload would show in the fill or
            // the guards.
            GuardedBuffer destination(8, fill);
            // -7 is no possible address, type or sequence, so a header field that was written to
            // can be told from one left alone.
            codec::body_header header{-7, -7, -7};
            const std::int32_t result = codec::parse_body(header, destination.data(), c.destination_size, c.body.data(),
                                                          static_cast<std::int32_t>(c.body.size()));
            EXPECT_EQ(result, c.result);
            EXPECT_TRUE(destination.guards_intact());
            if (c.result >= 0) {
                EXPECT_EQ(header.address, c.address);
                EXPECT_EQ(header.type, c.type);
                EXPECT_EQ(header.sequence, c.sequence);
                EXPECT_EQ(to_hex(destination.contents()), to_hex(destination.holding(c.payload)));
            } else {
                // A refusal must leave header and destination as they were, so the checks have to
                // come before the first write.
                EXPECT_EQ(header.address, -7);
                EXPECT_EQ(header.type, -7);
                EXPECT_EQ(header.sequence, -7);
                EXPECT_EQ(to_hex(destination.contents()), to_hex(destination.holding({})));
            }
        }
    }
}

TEST_F(ParseBody, ShortBodyDoesNotReadTheBytesBehindIt) {
    // A body of 0 or 1 byte lies at the start of storage that holds a
    // plausible header behind it; the body alone is refused.
    const Bytes storage = hex("FF 01 11 ED");
    // With length 1 the body is FF, which passes both sums, so the minimum length is what refuses
    // it. A parser that read on would find 01 and 11 as a believable address and type.
    for (std::int32_t length : {0, 1}) {
        codec::body_header header{-7, -7, -7};
        std::uint8_t destination[4] = {};
        EXPECT_EQ(codec::parse_body(header, destination, 4, storage.data(), length), -1) << length;
        EXPECT_EQ(header.address, -7);
    }
}

TEST_F(ParseBody, LargestDeliveredBodyFitsADestinationOfItsPayloadLength) {
    const Bytes payload(KLOV_RECEIVE_PAYLOAD_MAX, 0x5C);
    const Bytes body = reference_body(0x01, 0x31, payload);
    ASSERT_EQ(body.size(), 257u);
    // An exact fit is accepted and one byte less is refused whole: the payload is not cut to the
    // room there is.
    for (std::int32_t size : {253, 252}) {
        SCOPED_TRACE(size);
        GuardedBuffer destination(253, 0xA5);
        codec::body_header header{};
        const std::int32_t result = codec::parse_body(header, destination.data(), size, body.data(), 257);
        EXPECT_EQ(result, size == 253 ? 253 : -1);
        EXPECT_EQ(destination.contents(), size == 253 ? payload : destination.holding({}));
        EXPECT_TRUE(destination.guards_intact());
    }
}

// Covers the exported function, which takes wire bytes with framing. Its decoder lives in the
// library's global state and keeps a half-received packet between calls, so the order of calls
// matters in these tests.
class IsKlovPacket : public LibraryTest {};

TEST_F(IsKlovPacket, WorkedExamples) {
    struct Case {
        const char *name;
        std::vector<Bytes> calls;
        std::vector<std::int32_t> results;
    };
    Bytes changed = kDataAbc;
    // Turns the payload byte 62 into 78 and leaves the framing intact, so the packet is still
    // completed and it is the body check that refuses it.
    changed[5] = 0x78;
    const Case cases[] = {
        {"ack from 5", {hex("10 02 05 02 EC 0C 10 03")}, {1}},
        {"a payload byte changed", {changed}, {0}},
        {"split after six bytes",
         {Bytes(kDataAbc.begin(), kDataAbc.begin() + 6), Bytes(kDataAbc.begin() + 6, kDataAbc.end())},
         {0, 1}},
        {"no bytes", {{}}, {0}},
        {"bytes without a packet", {hex("41 42 43 10 03")}, {0}},
        {"empty body", {hex("10 02 10 03")}, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a fresh decoder, or bytes left from the row before could join with this
        // one's.
        reset_library_state();
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(is_klov_packet(0, c.calls[i].data(), static_cast<std::int32_t>(c.calls[i].size())), c.results[i])
                << "call " << i;
        }
    }
}

// 10 is the DLE of the framing, so address 10 and the payload 10 02 put bytes into the packet that
// look like framing marks and must be taken as data. There is no reset between packets: a
// completed one has to leave the decoder ready for the next.
TEST_F(IsKlovPacket, AcceptsAnyAddressAndTypeAndIgnoresThePort) {
    const Bytes payload = hex("10 02 03");
    for (int address : {0, 1, 0x10, 0x80, 0xFF}) {
        for (int type = 0; type < 16; ++type) {
            for (std::int32_t port : {0, -1, 7, INT32_MIN, INT32_MAX}) {
                SCOPED_TRACE(std::to_string(address) + "/" + std::to_string(type) + " port " + std::to_string(port));
                // The high half 5 is the sequence number; the loop runs through the 16 values of
                // the low half, named types or not.
                const Bytes packet = reference_packet(static_cast<std::uint8_t>(address),
                                                      static_cast<std::uint8_t>(0x50 | type), payload);
                const Bytes caller_copy = packet;
                EXPECT_EQ(is_klov_packet(port, packet.data(), static_cast<std::int32_t>(packet.size())), 1);
                EXPECT_EQ(packet, caller_copy);
            }
        }
    }
}

TEST_F(IsKlovPacket, LengthZeroOrNegativeReadsNothingAndWritesNothing) {
    // Leaves the decoder in the middle of a packet, so that a reset or a stray byte in the calls
    // below would show.
    is_klov_packet(0, kDataAbc.data(), 5);
    // A copy, not a reference: it has to keep the old values while the library's decoder may
    // change.
    const codec::packet_decoder before = state.buffer_decoder;
    for (std::int32_t length : {0, -1, -5, INT32_MIN}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(is_klov_packet(0, nullptr, length), 0);
        EXPECT_EQ(state.buffer_decoder.in_packet, before.in_packet);
        EXPECT_EQ(state.buffer_decoder.escape_pending, before.escape_pending);
        EXPECT_EQ(state.buffer_decoder.length, before.length);
        EXPECT_EQ(state.buffer_decoder.body, before.body);
    }
    // The packet begun before is still completed.
    EXPECT_EQ(is_klov_packet(0, kDataAbc.data() + 5, 6), 1);
}

// 505 filler bytes and the first seven of the packet make 512. The call returns 0, but those seven
// bytes must have reached the decoder, because the remaining four then complete the packet.
// Cutting the input is therefore different from refusing it.
TEST_F(IsKlovPacket, InputLongerThan512BytesIsCutToItsFirst512) {
    // The 512-byte buffer holds a packet that straddles its end; a claim of
    // more bytes must read no further than 512.
    Bytes bytes(505, 0x41);
    bytes.insert(bytes.end(), kDataAbc.begin(), kDataAbc.begin() + 7);
    ASSERT_EQ(bytes.size(), 512u);
    for (std::int32_t claimed : {513, 4096, INT32_MAX}) {
        SCOPED_TRACE(claimed);
        // Each claimed length starts with an empty decoder, so the second call can succeed only
        // through the bytes of this round.
        reset_library_state();
        EXPECT_EQ(is_klov_packet(0, bytes.data(), claimed), 0);
        EXPECT_EQ(is_klov_packet(0, kDataAbc.data() + 7, 4), 1);
    }
}

// The other side of the limit: 501 + 11 = 512, so the packet's closing byte is the last one that
// may be read, and a cut one byte too early would lose it.
TEST_F(IsKlovPacket, PacketInTheLastElevenOf512BytesIsFound) {
    Bytes bytes(501, 0x41);
    bytes.insert(bytes.end(), kDataAbc.begin(), kDataAbc.end());
    EXPECT_EQ(is_klov_packet(0, bytes.data(), KLOV_PACKET_MAX), 1);
}

// is_klov_packet and klov_validate_data feed the same decoder, so either
// one completes a packet that the other began.
TEST_F(IsKlovPacket, SharesItsDecoderWithValidateData) {
    const Bytes head(kDataAbc.begin(), kDataAbc.begin() + 6);
    const Bytes tail(kDataAbc.begin() + 6, kDataAbc.end());

    klov_slave_initialize(0, 1);
    EXPECT_EQ(is_klov_packet(0, head.data(), static_cast<std::int32_t>(head.size())), 0);
    Bytes buffer = tail;
    // The size passed below promises KLOV_PACKET_MAX bytes of room, so the buffer must really have
    // them, although just the tail's five are input.
    buffer.resize(KLOV_PACKET_MAX, 0);
    // Goes in as the number of received bytes, 5, and comes back as the payload length, 3. The
    // payload replaces the wire bytes at the start of the buffer, including the part that arrived
    // through the other function.
    std::int32_t length = static_cast<std::int32_t>(tail.size());
    EXPECT_EQ(klov_validate_data(0, buffer.data(), &length, KLOV_PACKET_MAX), 1);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(to_hex(Bytes(buffer.begin(), buffer.begin() + 3)), "61 62 63");

    // Now the other way round. The slave is initialized again because the reset starts the library
    // afresh.
    reset_library_state();
    klov_slave_initialize(0, 1);
    buffer = head;
    buffer.resize(KLOV_PACKET_MAX, 0);
    length = static_cast<std::int32_t>(head.size());
    EXPECT_EQ(klov_validate_data(0, buffer.data(), &length, KLOV_PACKET_MAX), 0);
    // With no packet completed the count stays as it was given, so the return value is what tells
    // it from a payload length.
    EXPECT_EQ(length, 6);
    EXPECT_EQ(is_klov_packet(0, tail.data(), static_cast<std::int32_t>(tail.size())), 1);
}

class LibraryVersion : public LibraryTest {};

// The calls in between cover a good packet, which has 2 + 2 + 3 + 2 + 2 = 11 bytes, and counts
// below zero with NULL. Their results are not looked at; what matters is that the version does not
// depend on them.
TEST_F(LibraryVersion, Is100BeforeAndAfterOtherCalls) {
    EXPECT_EQ(klov_get_dll_version(), 100);
    std::uint8_t out[KLOV_PACKET_MAX];
    const std::uint8_t payload[3] = {0x61, 0x62, 0x63};
    klov_make_packet(1, 1, 1, payload, 3, out, KLOV_PACKET_MAX);
    is_klov_packet(0, out, 11);
    klov_make_packet(1, 1, 1, nullptr, -5, out, KLOV_PACKET_MAX);
    is_klov_packet(0, nullptr, -1);
    EXPECT_EQ(klov_get_dll_version(), 100);
}

}  // namespace
}  // namespace klov::testing
