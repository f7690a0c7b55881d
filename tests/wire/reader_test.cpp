// The wire reader: the steps of its framer, the outcomes it reports with
// their offsets, and its agreement with the library's own decoder on any
// stream of bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "codec/decoder.hpp"
#include "wire/reader.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using klov::wire::outcome;
using klov::wire::outcome_kind;
using klov::wire::reader;
using klov::wire::step;

// Turns pairs of hex digits into bytes, with or without blanks between the pairs. A pair that
// starts with no hex digit makes std::stoul throw, which fails the test.
Bytes hex(const std::string &text) {
    Bytes out;
    // The condition comes to i < text.size(). Trailing blanks are handled by the break inside,
    // after they have been skipped.
    for (std::size_t i = 0; i + 1 < text.size() + 1;) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i >= text.size()) break;
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Writes upper-case pairs with one blank between them, the form in which the expected outcomes are
// spelled. No bytes give an empty string, hence "body : " for an empty body.
std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    char two[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        if (!out.empty()) out += ' ';
        out += two;
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One outcome as a line: kind, offsets, tag, check for frames, dropped
// pairs, how an unfinished packet ended, and the wire bytes.
std::string describe(const outcome &o) {
    // The end offset is one past the last byte: a packet of 11 bytes at the start of the stream
    // reads 0-11.
    std::string out = std::string(klov::wire::kind_name(o.kind)) + " " + std::to_string(o.begin) + "-" +
                      std::to_string(o.end) + " tag " + std::to_string(o.tag);
    if (o.kind == outcome_kind::frame) {
        out += std::string(" ") + klov::wire::check_name(o.check.verdict) + " body " + to_hex(o.body);
    }
    if (o.dropped_pairs != 0) {
        // Appended piece by piece: GCC 12 at -O3 misreads a chain of string
        // concatenations here as an overlapping copy (-Wrestrict).
        out += " dropped ";
        out += std::to_string(o.dropped_pairs);
        out += " at";
        // The count goes on after the list of positions is full, as with the 600 pairs of a later
        // test, so the loop needs both bounds.
        for (std::size_t i = 0; i < o.dropped_pairs && i < outcome::NOTED_PAIRS; ++i) {
            out += ' ';
            out += std::to_string(o.dropped_at[i]);
        }
    }
    if (o.kind == outcome_kind::unfinished) out += o.at_end ? " by end" : " by next";
    if (o.wire_cut) out += " cut";
    return out + ": " + to_hex(o.wire);
}

// Every outcome of the feeds, the n-th feed tagged n, then of the end.
std::vector<std::string> read_all(const std::vector<Bytes> &feeds) {
    // One reader serves all the feeds, so a packet may begin in one and end in another, and
    // offsets run on across them.
    reader r;
    outcome o;
    std::vector<std::string> out;
    std::int64_t tag = 0;
    for (const Bytes &feed : feeds) {
        // The reader takes the span by reference and moves it past what it has used. Each true is
        // one outcome, and false means that the feed is used up, though bytes may still be held
        // for a later one. The outcome is turned into text at once because the next call fills the
        // same object.
        std::span<const std::uint8_t> rest(feed);
        while (r.read(rest, tag, o)) out.push_back(describe(o));
        ++tag;
    }
    while (r.finish(o)) out.push_back(describe(o));
    return out;
}

// The body is 01 11, the data "abc" and the check bytes 31 95. Modulo 255 both its byte sum and
// the sum of its running sums are 0: the bytes add up to 510 = 2 * 255, and the running sums 1,
// 18, 115, 213, 312, 361 and 510 to 1530 = 6 * 255. Swapping two data bytes leaves the first sum
// alone and spoils only the second.
const Bytes kAbc = hex("10 02 01 11 61 62 63 31 95 10 03");

// Each byte gives exactly one step. A DLE gives escape wherever it stands, since its meaning
// depends on the byte after it, and that byte's step tells what the pair was: start, end, stored,
// dropped_pair or outside.
TEST(Framer, SaysWhatEachByteDidToTheFraming) {
    struct Case {
        const char *name;
        Bytes bytes;
        std::vector<step> steps;
    };
    using enum step;
    const Case cases[] = {
        {"a packet", hex("10 02 01 00 FC 02 10 03"), {escape, start, stored, stored, stored, stored, escape, end}},
        {"a doubled DLE is one body byte", hex("10 02 10 10 10 03"), {escape, start, escape, stored, escape, end}},
        {"a DLE before another byte drops both",
         hex("10 02 01 10 41 10 03"),
         {escape, start, stored, escape, dropped_pair, escape, end}},
        {"bytes and DLE pairs outside a packet",
         hex("41 10 10 10 03 10 42"),
         {outside, escape, outside, escape, outside, escape, outside}},
        {"a doubled DLE outside does not open a packet", hex("10 10 02 01"), {escape, outside, outside, outside}},
        {"a DLE STX inside a packet starts another", hex("10 02 01 10 02"), {escape, start, stored, escape, start}},
        {"STX and ETX alone are body bytes", hex("10 02 02 03"), {escape, start, stored, stored}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new framer for each case, because several cases stop inside a packet and that state
        // would carry over into the next.
        klov::wire::framer f;
        std::vector<step> got;
        for (std::uint8_t b : c.bytes) got.push_back(f.take(b));
        EXPECT_EQ(got, c.steps);
    }
}

TEST(Framer, EndsABodyAtIts258thByteAndGivesTheBodyAtTheEnd) {
    // 257 is the longest body that fits, and 258 is the first that does not.
    for (std::size_t body : {257u, 258u}) {
        SCOPED_TRACE(body);
        klov::wire::framer f;
        f.take(0x10);
        f.take(0x02);
        std::size_t stored = 0;
        step last = step::stored;
        for (std::size_t i = 0; i < body; ++i) {
            last = f.take(0x41);
            if (last == step::stored) ++stored;
        }
        if (body == 257) {
            EXPECT_EQ(last, step::stored);
            f.take(0x10);
            EXPECT_EQ(f.take(0x03), step::end);
            EXPECT_EQ(f.body().size(), 257u);
        } else {
            // The 258th byte is answered with overlong and not stored. The framer has then left
            // the packet, so the DLE ETX behind it closes nothing and its ETX counts as outside.
            EXPECT_EQ(stored, 257u);
            EXPECT_EQ(last, step::overlong);
            EXPECT_FALSE(f.in_packet());
            f.take(0x10);
            EXPECT_EQ(f.take(0x03), step::outside);
        }
    }
}

TEST(Reader, ReportsEveryOutcomeWithItsOffsets) {
    struct Case {
        const char *name;
        std::vector<Bytes> feeds;
        std::vector<std::string> outcomes;
    };
    // The overlong outcome takes in DLE STX and all 258 bytes, the one that did not fit included:
    // 2 + 258 = 260. The DLE ETX that follows is therefore stray at 260-262.
    const Bytes overlong = concat({hex("10 02"), Bytes(258, 0x41), hex("10 03")});
    // Offsets count wire bytes, not body bytes. In the dropped pair case 10 02 01 11 fill offsets
    // 0 to 3, so the pair 10 41 is noted at 4; it is missing from the body but still counts in the
    // length of 13.
    const Case cases[] = {
        {"stray byte, frame, and a packet cut off by the end",
         {hex("41 10 02 01 11 62 61 63 31 95 10 03 10 02 05")},
         {"stray 0-1 tag 0: 41",
          "frame 1-12 tag 0 bad second sum body 01 11 62 61 63 31 95: 10 02 01 11 62 61 63 31 95 10 03",
          "unfinished 12-15 tag 0 by end: 10 02 05"}},
        {"a frame in pieces, tagged by the feed of its DLE",
         {hex("10"), hex("02 01 11 61"), hex("62 63 31 95 10"), hex("03")},
         {"frame 0-11 tag 0 ok body 01 11 61 62 63 31 95: 10 02 01 11 61 62 63 31 95 10 03"}},
        {"a DLE STX cuts the packet being collected",
         {concat({hex("10 02 01 02"), kAbc})},
         {"unfinished 0-4 tag 0 by next: 10 02 01 02",
          "frame 4-15 tag 0 ok body 01 11 61 62 63 31 95: " + to_hex(kAbc)}},
        {"a dropped pair stays in the frame's wire",
         {hex("10 02 01 11 10 41 61 62 63 31 95 10 03")},
         {"frame 0-13 tag 0 ok body 01 11 61 62 63 31 95 dropped 1 at 4: 10 02 01 11 10 41 61 62 63 31 95 10 03"}},
        {"a doubled DLE in a check byte",
         {hex("10 02 01 11 30 78 35 10 10 10 03")},
         {"frame 0-11 tag 0 ok body 01 11 30 78 35 10: 10 02 01 11 30 78 35 10 10 10 03"}},
        {"DLE ETX and other pairs outside are stray",
         {hex("10 03 10 10 41 10 42")},
         {"stray 0-7 tag 0: 10 03 10 10 41 10 42"}},
        {"a doubled DLE before STX opens no packet",
         {hex("10 10 02 01 10 03")},
         {"stray 0-6 tag 0: 10 10 02 01 10 03"}},
        {"a lone DLE at the end outside is stray", {hex("41 10")}, {"stray 0-2 tag 0: 41 10"}},
        {"a lone DLE at the end inside is part of the unfinished packet",
         {hex("10 02 01 10")},
         {"unfinished 0-4 tag 0 by end: 10 02 01 10"}},
        {"stray bytes over several feeds are one run, tagged by the first",
         {hex("41"), hex("42 10"), hex("43")},
         {"stray 0-4 tag 0: 41 42 10 43"}},
        {"stray bytes end where the DLE of a DLE STX begins",
         {hex("41 42 10"), concat({hex("02"), Bytes(kAbc.begin() + 2, kAbc.end())})},
         {"stray 0-2 tag 0: 41 42", "frame 2-13 tag 0 ok body 01 11 61 62 63 31 95: " + to_hex(kAbc)}},
        {"an overlong body is dropped at its 258th byte; the DLE ETX behind it is stray",
         {overlong},
         {"overlong 0-260 tag 0: " + to_hex(std::span<const std::uint8_t>(overlong).first(260)),
          "stray 260-262 tag 0: 10 03"}},
        {"a short body", {hex("10 02 05 10 03")}, {"frame 0-5 tag 0 short body 05: 10 02 05 10 03"}},
        {"an empty body", {hex("10 02 10 03")}, {"frame 0-4 tag 0 short body : 10 02 10 03"}},
        {"a wrong byte sum",
         {hex("10 02 01 11 61 62 64 31 95 10 03")},
         {"frame 0-11 tag 0 bad sum body 01 11 61 62 64 31 95: 10 02 01 11 61 62 64 31 95 10 03"}},
        {"nothing", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole lists also catches an outcome too many, one missing or two in the wrong
        // order.
        EXPECT_EQ(read_all(c.feeds), c.outcomes);
    }
}

TEST(Reader, TheLongestBodyIsAFrame) {
    // 0xFF is 255, which is 0 modulo 255, so a body of nothing else passes both sums without
    // computed check bytes. It also holds no DLE that would need doubling. The packet is 2 + 257 +
    // 2 = 261 bytes long.
    const Bytes packet = concat({hex("10 02"), Bytes(257, 0xFF), hex("10 03")});
    const std::vector<std::string> got = read_all({packet});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, 20), "frame 0-261 tag 0 ok");
}

TEST(Reader, AFlushGivesTheStrayBytesButKeepsADleThatMayOpenAPacket) {
    reader r;
    outcome o;
    const Bytes first = hex("41 10");
    std::span<const std::uint8_t> rest(first);
    // Nothing is complete yet: the stray run could still grow, and the DLE may turn out to open a
    // packet.
    EXPECT_FALSE(r.read(rest, 3, o));
    ASSERT_TRUE(r.flush_stray(o));
    EXPECT_EQ(describe(o), "stray 0-1 tag 3: 41");
    // Only the DLE is held now, and a flush does not give it away.
    EXPECT_FALSE(r.flush_stray(o));
    // This is the packet without its DLE, which came with the first feed. The frame therefore
    // begins at offset 1 and carries tag 3, not 4, and its wire still shows the DLE.
    const Bytes second(kAbc.begin() + 1, kAbc.end());
    rest = second;
    ASSERT_TRUE(r.read(rest, 4, o));
    EXPECT_EQ(describe(o), "frame 1-12 tag 3 ok body 01 11 61 62 63 31 95: " + to_hex(kAbc));
    EXPECT_FALSE(r.finish(o));
}

TEST(Reader, LongStrayRunsComeInPiecesThatFitItsStorage) {
    // 2500 = 1024 + 1024 + 452. The pieces join without a gap, and the last one comes out only at
    // the end of the stream, since no packet follows to close the run.
    const std::vector<std::string> got = read_all({Bytes(2500, 0x41)});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].substr(0, got[0].find(':')), "stray 0-1024 tag 0");
    EXPECT_EQ(got[1].substr(0, got[1].find(':')), "stray 1024-2048 tag 0");
    EXPECT_EQ(got[2].substr(0, got[2].find(':')), "stray 2048-2500 tag 0");
}

TEST(Reader, APacketPaddedWithDroppedPairsKeepsItsOffsetsAndItsFirstBytes) {
    Bytes packet = hex("10 02 01 11 61 62 63");
    // 7 bytes in front, 600 pairs and 4 bytes behind make 1211 on the wire, more than the reader
    // stores, while the body stays that of the short packet and still passes its check.
    for (int i = 0; i < 600; ++i) {
        packet.push_back(0x10);
        packet.push_back(0x41);
    }
    packet.insert(packet.end(), {0x31, 0x95, 0x10, 0x03});
    reader r;
    outcome o;
    std::span<const std::uint8_t> rest(packet);
    ASSERT_TRUE(r.read(rest, 0, o));
    EXPECT_EQ(o.kind, outcome_kind::frame);
    EXPECT_TRUE(o.check.ok());
    // The length comes from the offsets and so counts the whole packet, even though the stored
    // wire bytes stop at the capacity.
    EXPECT_EQ(o.length(), packet.size());
    EXPECT_TRUE(o.wire_cut);
    EXPECT_EQ(o.wire.size(), reader::WIRE_CAPACITY);
    EXPECT_EQ(o.dropped_pairs, 600u);
    EXPECT_EQ(o.dropped_at[0], 7u);
    // Pairs are two bytes apart and begin at offset 7, so the eighth is at 7 + 7 * 2 = 21.
    EXPECT_EQ(o.dropped_at[7], 21u);
}

// The library's decoder over a whole stream: every body it delivers.
std::vector<Bytes> library_bodies(const Bytes &stream) {
    // Feeds the decoder from memory. A restart goes on with the next byte instead of going back to
    // the first, so each run continues where the last one stopped, and -1 marks the end of the
    // stream.
    struct source {
        const Bytes &bytes;
        std::size_t at = 0;
        std::int32_t restart() { return next(); }
        std::int32_t next() { return at < bytes.size() ? bytes[at++] : -1; }
    } s{stream};
    klov::codec::packet_decoder decoder;
    std::vector<Bytes> bodies;
    for (;;) {
        const klov::codec::run_result run = klov::codec::decoder_run(decoder, s);
        // Only a negative length ends the loop; a length of 0 is recorded as an empty body.
        if (run.length < 0) return bodies;
        // The body is copied before the same decoder is run again.
        bodies.emplace_back(run.body, run.body + run.length);
    }
}

TEST(Reader, AgreesWithTheLibrarysDecoderAndAccountsForEveryByte) {
    // Streams rich in DLE, STX and ETX, with real packets among noise, read
    // in feeds of random size: the frames are the bodies the library's
    // decoder delivers, in order, and the outcomes cover the stream without
    // a gap or an overlap.
    std::mt19937 random(2024);
    // Three entries in eight are DLE, so pairs that open, close, double or drop turn up often even
    // in short noise.
    const std::uint8_t alphabet[] = {0x10, 0x10, 0x10, 0x02, 0x03, 0x41, 0xFF, 0x00};
    for (int round = 0; round < 300; ++round) {
        Bytes stream;
        // From 0 to 11 pieces, so empty streams are tried too.
        const int pieces = static_cast<int>(random() % 12);
        for (int p = 0; p < pieces; ++p) {
            if (random() % 3 == 0) {
                stream.insert(stream.end(), kAbc.begin(), kAbc.end());
            } else if (random() % 5 == 0) {
                stream.insert(stream.end(), {0x10, 0x02});
                // A run of 250 to 259 equal bytes falls on both sides of the 257-byte limit. It
                // has no DLE ETX of its own, so what follows decides how the packet ends unless it
                // is overlong first.
                stream.insert(stream.end(), 250 + random() % 10, static_cast<std::uint8_t>(random()));
            } else {
                const std::size_t n = random() % 20;
                for (std::size_t i = 0; i < n; ++i) stream.push_back(alphabet[random() % sizeof alphabet]);
            }
        }
        reader r;
        outcome o;
        std::vector<Bytes> frames;
        std::uint64_t covered = 0;
        // Each outcome must begin where the one before ended and must not be empty, which rules
        // out gaps and overlaps. Its wire must equal that stretch of the stream, so no outcome
        // here may be long enough to be cut.
        const auto take = [&](const outcome &got) {
            EXPECT_EQ(got.begin, covered) << "round " << round;
            EXPECT_GT(got.end, got.begin) << "round " << round;
            EXPECT_EQ(to_hex(got.wire),
                      to_hex(std::span<const std::uint8_t>(stream).subspan(got.begin, got.end - got.begin)))
                << "round " << round;
            covered = got.end;
            if (got.kind == outcome_kind::frame) frames.emplace_back(got.body.begin(), got.body.end());
        };
        std::size_t at = 0;
        while (at < stream.size()) {
            // Feeds are 1 to 40 bytes long, never 0, so the loop always moves on, and packets get
            // split at arbitrary places, even between a DLE and its partner.
            const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + random() % 40);
            std::span<const std::uint8_t> rest(stream.data() + at, n);
            while (r.read(rest, 0, o)) take(o);
            at += n;
        }
        while (r.finish(o)) take(o);
        // This catches bytes lost at the very end, which the check on each outcome's beginning
        // cannot see because no outcome follows them.
        EXPECT_EQ(covered, stream.size()) << "round " << round;
        EXPECT_EQ(frames, library_bodies(stream)) << "round " << round;
    }
}

}  // namespace
