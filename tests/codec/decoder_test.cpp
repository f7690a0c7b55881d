// The stream decoder: delimiters and doubling removed, packets split over
// calls, the body limit, and the caller-buffer source of buffer_decoder.
#include <gtest/gtest.h>
#include <klov32.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/constants.hpp"
#include "codec/decoder.hpp"
#include "codec_cases.hpp"
#include "state.hpp"
#include "support/codec_steps.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

using namespace codec_tests;

// Drives the packet decoder at three levels: single bytes through decoder_step, a counted source
// through decoder_run, and a caller's bytes through decode_buffer_packet. The buffer tests share
// the one decoder in the library state, so a partial packet carries over from call to call, and a
// loop over cases has to call reset_library_state before each case. Results are copied out with
// body_of, and whole decoder states are compared through snapshot. The run and step tests use
// local decoders instead.
codec::packet_decoder &buffer_decoder = state.buffer_decoder;
using codec::decode_buffer_packet;
using codec::run_result;

run_result decode(const Bytes &bytes) {
    return decode_buffer_packet(buffer_decoder, bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

// Copies the body, because run.body points into the decoder's own storage, which later calls write
// to. A run that completed nothing gives the same empty result as a completed empty body, so a
// test that must tell them apart checks run.length.
Bytes body_of(const run_result &run) {
    if (run.length < 0 || run.body == nullptr) return {};
    return Bytes(run.body, run.body + run.length);
}

// The whole body array takes part in the comparison, also the bytes at and beyond length, so equal
// snapshots mean that not even a stale byte was changed.
struct DecoderSnapshot {
    bool escape_pending;
    bool in_packet;
    std::int32_t length;
    std::array<std::uint8_t, codec::MAX_SENT_BODY> body;
    bool operator==(const DecoderSnapshot &) const = default;
};

DecoderSnapshot snapshot(const codec::packet_decoder &d) { return {d.escape_pending, d.in_packet, d.length, d.body}; }

class BufferDecoder : public LibraryTest {};

TEST_F(BufferDecoder, WorkedExamplesGiveTheirResultOnEachCall) {
    struct Case {
        std::string name;
        // The calls of one case go to the same decoder with no reset between them, which is how a
        // packet cut in two gives -1 first and 7 after.
        std::vector<Bytes> calls;
        // The result of each call; the last call's body must be body.
        std::vector<std::int32_t> results;
        Bytes body;
    };
    // These two sit on either side of the limit: 257 stored bytes are delivered, and the 258th
    // discards the body.
    const Bytes body_257(257, 0x41);
    const Bytes body_258(258, 0x41);
    const Case cases[] = {
        {"data abc", {kDataAbc}, {7}, kBodyAbc},
        {"split after the first payload byte", {hex("10 02 01 11 61"), hex("62 63 31 95 10 03")}, {-1, 7}, kBodyAbc},
        {"split between DLE and ETX", {hex("10 02 01 11 61 62 63 31 95 10"), hex("03")}, {-1, 7}, kBodyAbc},
        {"doubled C1", {hex("10 02 01 11 30 78 35 10 10 10 03")}, {6}, hex("01 11 30 78 35 10")},
        {"DLE before another byte drops both", {hex("10 02 01 11 10 41 61 62 63 31 95 10 03")}, {7}, kBodyAbc},
        {"second DLE STX restarts the body", {concat(hex("10 02 01 02"), kDataAbc)}, {7}, kBodyAbc},
        {"bytes behind a completed body are lost", {concat(hex("10 02 01 00 FC 02 10 03"), kDataAbc), {}}, {4, -1}, {}},
        {"body of 257 bytes", {concat(concat(hex("10 02"), body_257), hex("10 03"))}, {257}, body_257},
        {"body of 258 bytes is discarded", {concat(concat(hex("10 02"), body_258), hex("10 03"))}, {-1}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The decoder outlives a case, so without this reset an unfinished packet or a pending DLE
        // would leak into the next one.
        reset_library_state();
        ASSERT_EQ(c.calls.size(), c.results.size());
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            const run_result run = decode(c.calls[i]);
            EXPECT_EQ(run.length, c.results[i]) << "call " << i;
            // Only the last call's body is compared, and only if it completed; in the case with
            // results 4 and -1 the first body goes unchecked here.
            if (i + 1 == c.calls.size() && run.length >= 0) {
                EXPECT_EQ(to_hex(body_of(run)), to_hex(c.body));
                EXPECT_EQ(run.body, buffer_decoder.body.data());
            }
        }
    }
}

TEST_F(BufferDecoder, FirstPacketOfAPairIsDeliveredWhole) {
    const run_result run = decode(concat(hex("10 02 01 00 FC 02 10 03"), kDataAbc));
    EXPECT_EQ(to_hex(body_of(run)), "01 00 FC 02");
    // Had the run gone on into kDataAbc, its DLE STX would have set in_packet. The empty call
    // below then shows that the second packet was not kept for later either.
    EXPECT_FALSE(buffer_decoder.in_packet) << "nothing of the second packet was taken";
    const run_result empty = decode({});
    EXPECT_EQ(empty.length, -1);
}

TEST_F(BufferDecoder, TellsWhetherAnyByteWasTakenBeforeRunningDry) {
    const DecoderSnapshot fresh = snapshot(buffer_decoder);
    const run_result partial = decode(hex("10 02 01"));
    EXPECT_EQ(partial.length, -1);
    const DecoderSnapshot holding = snapshot(buffer_decoder);
    // Both this call and the empty one return -1, so the result alone cannot tell whether bytes
    // were taken; the changed state does.
    EXPECT_FALSE(holding == fresh) << "the bytes were taken";
    const run_result none = decode({});
    EXPECT_EQ(none.length, -1);
    EXPECT_TRUE(snapshot(buffer_decoder) == holding) << "no byte taken";
    const run_result rest = decode(hex("11 61 62 63 31 95 10 03"));
    EXPECT_EQ(to_hex(body_of(rest)), to_hex(kBodyAbc));
}

// Packets whose bytes include every kind of DLE pair: delimiters, doubled
// address, control, payload and check bytes, and a dropped DLE pair.
std::vector<Bytes> split_packets() {
    std::vector<Bytes> packets;
    for (const BuildCase &c : builder_examples()) {
        // Failed builds have result -1 and leave no whole packet in written, so they are skipped,
        // as are the long packets of 262 and 508 bytes.
        if (c.result > 0 && c.result < 200) packets.push_back(c.written);
    }
    packets.push_back(hex("10 02 01 11 10 41 61 62 63 31 95 10 03"));
    // Address, control and four payload bytes are DLE. On the wire the payload's 10 02 becomes 10
    // 10 02, so a decoder that lost track of the pairs would see a packet start inside the body.
    packets.push_back(reference_packet(0x10, 0x10, hex("10 02 10 03 10 10")));
    return packets;
}

// Works out the expected body without the decoder. It skips the opening and closing pairs, so the
// packet must be one whole frame with no second DLE STX inside. For example, 10 02 01 11 10 41 61
// 62 63 31 95 10 03 gives 01 11 61 62 63 31 95, the pair 10 41 being dropped.
Bytes undelimited_body(const Bytes &packet) {
    Bytes body;
    for (std::size_t i = 2; i + 2 < packet.size(); ++i) {
        if (packet[i] == codec::DLE) {
            // Moves on to the DLE's partner. A partner that is itself DLE falls through and is
            // stored once, so 10 10 adds a single 10.
            ++i;
            if (packet[i] != codec::DLE) continue;  // a dropped pair
        }
        body.push_back(packet[i]);
    }
    return body;
}

TEST_F(BufferDecoder, PacketSplitAtEveryPositionOverTwoCallsCompletesOnTheSecond) {
    int split_after_dle_before[256] = {};
    for (const Bytes &packet : split_packets()) {
        const Bytes body = undelimited_body(packet);
        // k runs from 1 to one less than the size, so neither head nor tail is empty and the
        // closing ETX always falls in the second call.
        for (std::size_t k = 1; k < packet.size(); ++k) {
            SCOPED_TRACE(to_hex(packet) + " split after " + std::to_string(k));
            reset_library_state();
            const Bytes head(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(k));
            const Bytes tail(packet.begin() + static_cast<std::ptrdiff_t>(k), packet.end());
            const run_result first = decode(head);
            EXPECT_EQ(first.length, -1);
            EXPECT_FALSE(snapshot(buffer_decoder) == snapshot(codec::packet_decoder{})) << "the head was taken";
            // packet[k] is the first byte of the tail, so with a DLE pending it is that DLE's
            // partner. The counts prove below that the splits reached each kind of pair.
            if (buffer_decoder.escape_pending) ++split_after_dle_before[packet[k]];
            const run_result second = decode(tail);
            EXPECT_EQ(second.length, static_cast<std::int32_t>(body.size()));
            EXPECT_EQ(to_hex(body_of(second)), to_hex(body));
        }
    }
    // The splits did fall between a DLE and each kind of byte that may follow.
    EXPECT_GT(split_after_dle_before[codec::STX], 0);
    EXPECT_GT(split_after_dle_before[codec::ETX], 0);
    EXPECT_GT(split_after_dle_before[codec::DLE], 0);
    // This partner comes from the packet with the dropped pair 10 41; without that packet the
    // check would fail.
    EXPECT_GT(split_after_dle_before[0x41], 0);
}

TEST_F(BufferDecoder, PacketFedOneByteAtATimeCompletesOnItsLastByte) {
    for (const Bytes &packet : split_packets()) {
        SCOPED_TRACE(to_hex(packet));
        reset_library_state();
        for (std::size_t i = 0; i + 1 < packet.size(); ++i) {
            ASSERT_EQ(decode_buffer_packet(buffer_decoder, &packet[i], 1).length, -1) << "byte " << i;
        }
        const run_result last = decode_buffer_packet(buffer_decoder, &packet.back(), 1);
        EXPECT_EQ(to_hex(body_of(last)), to_hex(undelimited_body(packet)));
    }
}

TEST_F(BufferDecoder, BodyLimitCountsStoredBytesNotWireBytes) {
    // 257 DLE bytes are 514 bytes on the wire, more than one call takes.
    const Bytes body(257, codec::DLE);
    const Bytes packet = framed(body);
    // The 518 byte packet is cut at 300, so both calls stay under 512. The head holds the opening
    // and 149 DLE pairs, the tail the other 108 pairs and the closing: 149 + 108 = 257 stored
    // bytes.
    const Bytes head(packet.begin(), packet.begin() + 300);
    const Bytes tail(packet.begin() + 300, packet.end());
    EXPECT_EQ(decode(head).length, -1);
    const run_result run = decode(tail);
    EXPECT_EQ(run.length, 257);
    EXPECT_EQ(body_of(run), body);
}

TEST_F(BufferDecoder, StoringThe258thByteDropsTheBodyAndTheNextPacketIsReceived) {
    Bytes bytes = hex("10 02");
    bytes.insert(bytes.end(), 257, 0x41);
    EXPECT_EQ(decode(bytes).length, -1);
    EXPECT_TRUE(buffer_decoder.in_packet);
    // The body is exactly full here and still open; the limit acts only when one more byte is to
    // be stored.
    EXPECT_EQ(buffer_decoder.length, 257);

    EXPECT_EQ(decode(hex("41")).length, -1);
    EXPECT_FALSE(buffer_decoder.in_packet);
    EXPECT_EQ(buffer_decoder.length, 0);
    EXPECT_FALSE(buffer_decoder.escape_pending);

    // The DLE ETX of the dropped body finds no body and is ignored.
    EXPECT_EQ(decode(hex("10 03")).length, -1);
    EXPECT_FALSE(buffer_decoder.in_packet);
    EXPECT_EQ(buffer_decoder.length, 0);
    EXPECT_FALSE(buffer_decoder.escape_pending);

    EXPECT_EQ(to_hex(body_of(decode(kDataAbc))), to_hex(kBodyAbc));
}

TEST_F(BufferDecoder, LengthZeroOrNegativeTakesNoByteAndLeavesTheDecoderAsItWas) {
    // The four starting states are an open body, an open body with a DLE pending, bytes stored
    // outside a body, and an untouched decoder.
    for (const Bytes &partial : {hex("10 02 01 11 61"), hex("10 02 01 11 61 10"), hex("41 42"), Bytes{}}) {
        for (std::int32_t length : {0, -1, -5, INT32_MIN}) {
            SCOPED_TRACE(to_hex(partial) + ", length " + std::to_string(length));
            reset_library_state();
            decode(partial);
            const DecoderSnapshot before = snapshot(buffer_decoder);
            // The null pointer goes with every length here, so a decoder that looked at the data
            // before checking for a length of zero or less would read through it.
            const run_result run = decode_buffer_packet(buffer_decoder, nullptr, length);
            EXPECT_EQ(run.length, -1);
            EXPECT_TRUE(snapshot(buffer_decoder) == before);
        }
    }
}

TEST_F(BufferDecoder, BytesAreStoredAsTheyAreAndNothingBehindACompletedBodyIsTaken) {
    decode(hex("10 02 00 FF 80"));
    EXPECT_TRUE(buffer_decoder.in_packet);
    EXPECT_EQ(to_hex(Bytes(buffer_decoder.body.begin(), buffer_decoder.body.begin() + buffer_decoder.length)),
              "00 FF 80");

    // A completed body stops the run: the packet start behind it is not
    // taken, so the decoder is left outside a body and empty.
    reset_library_state();
    EXPECT_EQ(to_hex(body_of(decode(concat(kDataAbc, hex("10 02 41 42 43"))))), to_hex(kBodyAbc));
    EXPECT_FALSE(buffer_decoder.in_packet);
    EXPECT_EQ(buffer_decoder.length, 0);
}

TEST_F(BufferDecoder, PacketInTheLastElevenOf512BytesIsFound) {
    // The 501 filler bytes are stored as bytes outside a body. The 258th empties the store, the
    // remaining 243 fill it again, and the packet's DLE STX then drops them.
    Bytes bytes(KLOV_PACKET_MAX - kDataAbc.size(), 0x41);
    bytes.insert(bytes.end(), kDataAbc.begin(), kDataAbc.end());
    ASSERT_EQ(bytes.size(), 512u);
    EXPECT_EQ(to_hex(body_of(decode(bytes))), to_hex(kBodyAbc));
}

TEST_F(BufferDecoder, InputLongerThan512BytesIsCutToItsFirst512) {
    // The packet straddles byte 512: its first seven bytes are taken, the
    // rest of this input is not, and the next call completes it.
    for (std::int32_t claimed : {600, 513, INT32_MAX}) {
        SCOPED_TRACE(claimed);
        reset_library_state();
        // The packet occupies offsets 505 to 515, so the cut at 512 leaves 10 02 01 11 61 62 63
        // inside and 31 95 10 03 outside.
        Bytes bytes(505 + kDataAbc.size(), 0x41);
        std::copy(kDataAbc.begin(), kDataAbc.end(), bytes.begin() + 505);
        // The buffer is exactly as long as the claim where that is possible,
        // so a read past 512 bytes of a real buffer is caught; for INT32_MAX
        // no more than 516 bytes exist.
        bytes.resize(claimed == INT32_MAX ? bytes.size() : static_cast<std::size_t>(claimed), 0x42);
        const run_result first = decode_buffer_packet(buffer_decoder, bytes.data(), claimed);
        EXPECT_EQ(first.length, -1);
        EXPECT_TRUE(buffer_decoder.in_packet);
        EXPECT_EQ(to_hex(Bytes(buffer_decoder.body.begin(), buffer_decoder.body.begin() + buffer_decoder.length)),
                  "01 11 61 62 63");
        const run_result second = decode(hex("31 95 10 03"));
        EXPECT_EQ(to_hex(body_of(second)), to_hex(kBodyAbc));
    }
}

// A source over a vector that counts its requests.
struct VectorSource {
    Bytes bytes;
    std::size_t position = 0;
    int restarts = 0;
    int requests = 0;
    // Rewinds and hands out the first byte through next, so a restart counts as a request too.
    std::int32_t restart() {
        ++restarts;
        position = 0;
        return next();
    }
    std::int32_t next() {
        ++requests;
        // Bytes come back as 0 to 255, which keeps -1 free to mean that the source has run dry.
        return position < bytes.size() ? bytes[position++] : -1;
    }
};

class DecoderRun : public LibraryTest {};

TEST_F(DecoderRun, EmptySourceGivesMinusOneWithNoByteTakenAndLeavesTheDecoderAlone) {
    codec::packet_decoder decoder{};
    // Leaves an open body and a pending DLE behind, so that a run which wrongly cleared or altered
    // the decoder would show in the snapshot.
    VectorSource half{hex("10 02 01 11 10")};
    ASSERT_EQ(codec::decoder_run(decoder, half).length, -1);
    const DecoderSnapshot before = snapshot(decoder);
    VectorSource empty{};
    const run_result run = codec::decoder_run(decoder, empty);
    EXPECT_EQ(run.length, -1);
    EXPECT_EQ(empty.requests, 1);
    EXPECT_TRUE(snapshot(decoder) == before);
}

TEST_F(DecoderRun, StopsRequestingAtTheEndOfTheFirstBody) {
    codec::packet_decoder decoder{};
    VectorSource source{concat(kDataAbc, kDataAbc)};
    const run_result run = codec::decoder_run(decoder, source);
    EXPECT_EQ(to_hex(body_of(run)), to_hex(kBodyAbc));
    EXPECT_EQ(run.body, decoder.body.data());
    EXPECT_EQ(source.restarts, 1);
    // One request for each of the 11 bytes of the first packet; a twelfth would have taken a byte
    // of the second packet and lost it to the next run.
    EXPECT_EQ(source.requests, 11);
    // The serial decoder and the buffer decoder are not touched by a run on
    // another instance.
    EXPECT_TRUE(snapshot(state.serial_decoder) == snapshot(codec::packet_decoder{}));
    EXPECT_TRUE(snapshot(state.buffer_decoder) == snapshot(codec::packet_decoder{}));
}

TEST_F(DecoderRun, KeepsAPartialBodyAcrossRuns) {
    codec::packet_decoder decoder{};
    VectorSource first{hex("10 02 01 11 61 62 63 31 95 10")};
    const run_result dry = codec::decoder_run(decoder, first);
    EXPECT_EQ(dry.length, -1);
    // Ten requests returned bytes and the eleventh got the -1 that ended the run. The DLE taken
    // last stays pending, so the single 03 of the next source completes the body.
    EXPECT_EQ(first.requests, 11);
    VectorSource second{hex("03")};
    EXPECT_EQ(to_hex(body_of(codec::decoder_run(decoder, second))), to_hex(kBodyAbc));
}

class DecoderStep : public LibraryTest {};

TEST_F(DecoderStep, TransitionsFromAFreshDecoder) {
    struct Case {
        const char *name;
        Bytes bytes;
        // The result of the last byte; every earlier byte completes nothing.
        std::int32_t last_result;
        bool escape_pending;
        bool in_packet;
        // What the decoder still holds after the last byte. It is empty once a body is delivered,
        // because length goes back to 0 and the size is carried by last_result alone.
        Bytes stored;
    };
    const Case cases[] = {
        {"a byte outside a body is stored", hex("41 42"), -1, false, false, hex("41 42")},
        {"a DLE waits for its partner", hex("41 10"), -1, true, false, hex("41")},
        {"DLE STX starts a body and drops what was stored", hex("41 42 10 02"), -1, false, true, {}},
        {"DLE ETX outside a body is ignored", hex("41 10 03"), -1, false, false, hex("41")},
        {"DLE and any other byte are both dropped", hex("10 02 41 10 7F"), -1, false, true, hex("41")},
        {"DLE DLE stores one DLE", hex("10 02 41 10 10"), -1, false, true, hex("41 10")},
        {"DLE DLE outside a body stores one DLE", hex("10 10"), -1, false, false, hex("10")},
        {"a second DLE STX restarts the body", hex("10 02 41 10 02 42"), -1, false, true, hex("42")},
        {"DLE ETX ends the body", hex("10 02 41 42 10 03"), 2, false, false, {}},
        {"an empty body is delivered with length 0", hex("10 02 10 03"), 0, false, false, {}},
        {"STX and ETX alone are plain bytes", hex("10 02 02 03"), -1, false, true, hex("02 03")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        codec::packet_decoder d{};
        for (std::size_t i = 0; i + 1 < c.bytes.size(); ++i) {
            // An assertion that stops the test, since a body completed too early would make the
            // checks on the last byte meaningless.
            ASSERT_EQ(decoder_step(d, c.bytes[i]), codec::NOT_COMPLETE) << "byte " << i;
        }
        EXPECT_EQ(decoder_step(d, c.bytes.back()), c.last_result);
        EXPECT_EQ(d.escape_pending, c.escape_pending);
        EXPECT_EQ(d.in_packet, c.in_packet);
        EXPECT_EQ(to_hex(Bytes(d.body.begin(), d.body.begin() + d.length)), to_hex(c.stored));
    }
}

TEST_F(DecoderStep, BytesOutsideABodyAreLimitedLikeABody) {
    codec::packet_decoder d{};
    // No DLE STX comes first, so in_packet stays false throughout, yet the count climbs to 257 and
    // the next byte brings it back to 0. This keeps line noise from running past the end of the
    // body array.
    for (int i = 0; i < 257; ++i) ASSERT_EQ(decoder_step(d, 0x41), codec::NOT_COMPLETE);
    EXPECT_EQ(d.length, 257);
    EXPECT_EQ(decoder_step(d, 0x41), codec::NOT_COMPLETE);
    EXPECT_EQ(d.length, 0);
    EXPECT_FALSE(d.in_packet);
}

}  // namespace
}  // namespace klov::testing
