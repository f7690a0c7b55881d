// The traffic decoder: framing of byte streams as a receiver sees them, with
// every byte it does not deliver reported, and the meaning of each packet in
// the exchange.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "monitor_support.hpp"
#include "traffic.hpp"

namespace klov::monitor::testing {
namespace {

// What one event must be: its kind, its wire bytes and, for frames, the body.
struct expected_event {
    event_kind kind;
    // Hex text is compared as a string with what tool::format_hex prints, so it must keep that
    // form: two upper-case digits a byte, one space between bytes.
    std::string wire;
    // Compared for frames alone, so the other kinds can leave it out. It holds the bytes between
    // the delimiters with each doubled DLE reduced to one.
    std::string body = {};
};

// The wires of the events, joined in order, must give the input again; the framing test checks
// that apart from comparing the events one by one.
struct framing_case {
    const char *name;
    std::string input;
    std::vector<expected_event> events;
};

// Between the delimiters 10 02 and 10 03 stand address 1, then 11 (sequence number 1 in the high
// four bits, type 1 in the low four), the payload "abc" and the two check bytes 31 95.
const bytes ABC = hex("10 02 01 11 61 62 63 31 95 10 03");

// Builds the table in two parts: short cases written out in full, then two at the length limit
// whose hex text is generated. A case that ends inside a packet, or on a lone DLE, expects
// decode_all to report those bytes too.
std::vector<framing_case> framing_cases() {
    std::vector<framing_case> cases = {
        {"one packet",
         "10 02 01 11 61 62 63 31 95 10 03",
         {{event_kind::frame, "10 02 01 11 61 62 63 31 95 10 03", "01 11 61 62 63 31 95"}}},
        {"stray bytes before a packet",
         "41 42 10 02 01 11 61 62 63 31 95 10 03",
         {{event_kind::stray, "41 42"},
          {event_kind::frame, "10 02 01 11 61 62 63 31 95 10 03", "01 11 61 62 63 31 95"}}},
        {"stray bytes after a packet",
         "10 02 01 11 61 62 63 31 95 10 03 0D 0A",
         {{event_kind::frame, "10 02 01 11 61 62 63 31 95 10 03", "01 11 61 62 63 31 95"},
          {event_kind::stray, "0D 0A"}}},
        {"only stray bytes", "00 FF 7E", {{event_kind::stray, "00 FF 7E"}}},
        {"DLE pairs outside a packet are stray", "10 03 10 10 10 41", {{event_kind::stray, "10 03 10 10 10 41"}}},
        {"a doubled DLE in the body is one DLE",
         "10 02 01 11 30 78 35 10 10 10 03",
         {{event_kind::frame, "10 02 01 11 30 78 35 10 10 10 03", "01 11 30 78 35 10"}}},
        {"a DLE pair that is no delimiter is dropped",
         "10 02 01 11 10 41 61 62 63 31 95 10 03",
         {{event_kind::frame, "10 02 01 11 10 41 61 62 63 31 95 10 03", "01 11 61 62 63 31 95"}}},
        {"a new DLE STX cuts off the packet being collected",
         "10 02 01 02 10 02 01 11 61 62 63 31 95 10 03",
         {{event_kind::unfinished, "10 02 01 02"},
          {event_kind::frame, "10 02 01 11 61 62 63 31 95 10 03", "01 11 61 62 63 31 95"}}},
        {"the end cuts off a packet", "10 02 01 11 61", {{event_kind::unfinished, "10 02 01 11 61"}}},
        {"the end cuts off a packet after a DLE", "10 02 01 11 61 10", {{event_kind::unfinished, "10 02 01 11 61 10"}}},
        {"a lone DLE at the end is stray", "41 10", {{event_kind::stray, "41"}, {event_kind::stray, "10"}}},
        {"an empty body", "10 02 10 03", {{event_kind::frame, "10 02 10 03", ""}}},
        {"a lost DLE STX leaves the packet stray",
         "01 11 61 62 63 31 95 10 03",
         {{event_kind::stray, "01 11 61 62 63 31 95 10 03"}}},
    };

    // The longest body a receiver delivers, and one byte more.
    framing_case longest{"a body of 257 bytes is delivered", "10 02", {}};
    framing_case overlong{"a body of 258 bytes is discarded", "10 02", {}};
    // Each byte is added with a space before it, so the text can be appended straight to "10 02"
    // and be followed by " 10 03".
    std::string body257;
    for (int i = 0; i < 257; ++i) body257 += " 41";
    longest.input += body257 + " 10 03";
    // The body on its own must not start with a space, so substr(1) takes off the first one.
    longest.events = {{event_kind::frame, "10 02" + body257 + " 10 03", body257.substr(1)}};
    overlong.input += body257 + " 41 10 03";
    // The 258th body byte ends the packet at once and belongs to the overlong event, which thus
    // has 2 + 258 bytes on the wire. The decoder is then outside a packet, so the closing 10 03 is
    // stray and not a delimiter.
    overlong.events = {{event_kind::overlong, "10 02" + body257 + " 41"}, {event_kind::stray, "10 03"}};
    cases.push_back(longest);
    cases.push_back(overlong);
    return cases;
}

// Checks each case in two ways: event by event against the table, and then all wire bytes together
// against the input. The second check also fails when a row of the table itself leaves out a byte.
TEST(TrafficFraming, EveryByteIsInAnEventAndFramesCarryTheirBody) {
    for (const framing_case &c : framing_cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<event> events = decode_all(hex(c.input));
        // This has to stop the test on a mismatch, because the loop below indexes both lists with
        // the same number.
        ASSERT_EQ(events.size(), c.events.size());
        bytes covered;
        for (std::size_t i = 0; i < events.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(events[i].kind, c.events[i].kind);
            EXPECT_EQ(tool::format_hex(events[i].wire), c.events[i].wire);
            if (c.events[i].kind == event_kind::frame) {
                EXPECT_EQ(tool::format_hex(events[i].body), c.events[i].body);
            }
            // Appending in event order means that a byte missing, reported twice or reported out
            // of order makes the result differ from the input.
            covered.insert(covered.end(), events[i].wire.begin(), events[i].wire.end());
        }
        EXPECT_EQ(covered, hex(c.input)) << "the events do not cover the input byte for byte";
    }
}

// Feeds one packet in two calls with different times, for each possible cut, and expects the same
// single frame. The cuts fall inside the delimiters and between the two bytes of a doubled DLE as
// well, so the decoder must remember a half-read pair from one call to the next.
TEST(TrafficFraming, APacketSplitAnywhereYieldsTheSameFrameAtTheTimeOfItsFirstByte) {
    // On the wire: address 10 10, then 21, the payload 10 10 10 10, the check bytes DA D3 and the
    // closing 10 03. With the pairs reduced, the address is 16 and the payload is two bytes of 10.
    const bytes input = hex("10 02 10 10 21 10 10 10 10 DA D3 10 03");  // DLE in every field
    // Both ends are included: a cut of 0 makes the first call empty, and a cut of input.size()
    // makes the second one empty.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
        SCOPED_TRACE(cut);
        traffic_decoder d;
        std::vector<event> first = d.feed(100, 0, std::span(input).first(cut));
        std::vector<event> second = d.feed(200, 0, std::span(input).subspan(cut));
        // The frame is complete with its last byte and not before, so the first call yields it
        // only when it was given the whole input.
        if (cut == input.size()) {
            ASSERT_EQ(first.size(), 1u);
            EXPECT_TRUE(second.empty());
            // Lets the checks below serve both cases.
            second = first;
        } else {
            EXPECT_TRUE(first.empty());
            ASSERT_EQ(second.size(), 1u);
        }
        const event &e = second[0];
        EXPECT_EQ(e.kind, event_kind::frame);
        // With a cut of 0 the first byte arrives in the second call, at 200; with any other cut it
        // came at 100, even if the frame was completed at 200.
        EXPECT_EQ(e.time_us, cut == 0 ? 200 : 100);
        EXPECT_EQ(e.wire, input);
        EXPECT_EQ(tool::format_hex(e.body), "10 21 10 10 DA D3");
        EXPECT_EQ(e.address, 16);
        EXPECT_EQ(e.sequence, 2);
        EXPECT_EQ(e.type, TYPE_DATA);
        EXPECT_EQ(e.check, check_result::ok);
        // After a complete frame nothing may be held back for the end to report.
        EXPECT_TRUE(d.finish().empty());
    }
}

// Interleaves two packets one byte at a time. A decoder with one collecting state for both
// directions would mix their bytes, so two intact frames show that each source has its own.
TEST(TrafficFraming, TheSidesAreFramedApart) {
    const bytes from_a = packet(1, TYPE_DATA, 1, "hello");
    const bytes from_b = packet(1, TYPE_RESPONSE, 1, "olleh");
    traffic_decoder d;
    std::vector<event> events;
    // Byte by byte, the two directions alternating.
    for (std::size_t i = 0; i < std::max(from_a.size(), from_b.size()); ++i) {
        for (std::size_t source : {0u, 1u}) {
            const bytes &from = source == 0 ? from_a : from_b;
            // A check byte equal to DLE is doubled on the wire, so packets with payloads of the
            // same length can differ in size; the shorter one just stops contributing.
            if (i >= from.size()) continue;
            for (event &e : d.feed(static_cast<std::int64_t>(i), source, std::span(from).subspan(i, 1))) {
                events.push_back(std::move(e));
            }
        }
    }
    ASSERT_EQ(events.size(), 2u);
    // Source 0 is fed first in each round, so with wires of equal length its packet is completed
    // first.
    EXPECT_EQ(events[0].source, 0u);
    EXPECT_EQ(events[0].wire, from_a);
    EXPECT_EQ(events[1].source, 1u);
    EXPECT_EQ(events[1].wire, from_b);
    EXPECT_EQ(events[1].check, check_result::ok);
}

// Puts a whole lost packet between the two halves of a delivered one on the same source. The lost
// bytes must come out as their own event, and the collecting state must be as it was before them.
TEST(TrafficFraming, LostBytesDoNotDisturbThePacketBeingDelivered) {
    const bytes lost = packet(1, TYPE_DATA, 2, "xyz");
    traffic_decoder d;
    EXPECT_TRUE(d.feed(0, 0, std::span(ABC).first(5)).empty());
    std::vector<event> l = d.feed(1, 0, lost, true);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(l[0].lost);
    EXPECT_EQ(l[0].wire, lost);
    // The remaining six bytes complete the packet begun in the first call. Its wire equals ABC
    // exactly, so no lost byte has slipped into it.
    std::vector<event> rest = d.feed(2, 0, std::span(ABC).subspan(5));
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_FALSE(rest[0].lost);
    EXPECT_EQ(rest[0].wire, ABC);
}

// Leaves both sides in the middle of a packet and discards one. The discard has to report the
// bytes collected so far, put that side back between packets and leave the other side's half
// packet alone.
TEST(TrafficFraming, ADiscardEndsOnlyTheSidesPacketAndItsNextBytesAreFramedAfresh) {
    traffic_decoder d;
    // The single event is the stray 41; the five packet bytes after it are held, waiting for the
    // rest.
    EXPECT_TRUE(d.feed(100, 0, join({hex("41"), bytes(ABC.begin(), ABC.begin() + 5)})).size() == 1) << "the stray byte";
    // Side 1 now holds four bytes of a packet, which a discard that reached too far would lose.
    EXPECT_TRUE(d.feed(150, 1, std::span(ABC).first(4)).empty());
    std::vector<event> cut = d.discard(0);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].kind, event_kind::unfinished);
    EXPECT_TRUE(cut[0].at_end);
    EXPECT_EQ(cut[0].wire, bytes(ABC.begin(), ABC.begin() + 5));
    // The time is again that of the first byte, as for a complete frame.
    EXPECT_EQ(cut[0].time_us, 100);
    // The rest of the cut packet is no packet now; a whole one is.
    std::vector<event> after = d.feed(200, 0, join({bytes(ABC.begin() + 5, ABC.end()), ABC}));
    // The tail 62 63 31 95 10 03 has no DLE STX before it, so all of it is stray up to the start
    // of the whole packet that follows.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].kind, event_kind::stray);
    EXPECT_EQ(after[1].kind, event_kind::frame);
    EXPECT_EQ(after[1].wire, ABC);
    // The other side was not touched.
    std::vector<event> other = d.feed(300, 1, std::span(ABC).subspan(4));
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].wire, ABC);
    EXPECT_TRUE(d.discard(0).empty()) << "between packets nothing is cut";
}

TEST(TrafficFraming, ASourceBeyondTheLineIsRefused) {
    // With two sources the valid numbers are 0 and 1, so 2 is the first one to be refused, by feed
    // and by discard alike. The constructor takes from 1 to MAX_SOURCES sources.
    traffic_decoder d(2);
    EXPECT_THROW(d.feed(0, 2, ABC), std::out_of_range);
    EXPECT_THROW(d.discard(2), std::out_of_range);
    EXPECT_THROW(traffic_decoder(0), std::invalid_argument);
    EXPECT_THROW(traffic_decoder(traffic_decoder::MAX_SOURCES + 1), std::invalid_argument);
}

// Both sums are taken modulo 255 over the whole body, check bytes included, and must come to 0.
// The second adds up the running values of the first, which makes it sensitive to order. A first
// sum that fails is reported before the second, and a body under four bytes is short whatever its
// sums are.
TEST(TrafficCheck, BothSumsAndTheLengthAreTested) {
    struct check_case {
        const char *name;
        std::string body;
        check_result expected;
    };
    // For 01 11 61 62 63 31 95 the running sum goes 1, 18, 115, 213, 57, 106, 0 and these add up
    // to 510, twice 255. Changing 63 to 64 leaves the first sum at 1. Swapping 61 and 62 keeps the
    // first sum at 0 but makes the second 511, so only the second one finds it. The bodies 01 11
    // ED and 01 FE both sum to 255 and would pass the first test if their length were not checked.
    const check_case cases[] = {
        {"a built body", "01 11 61 62 63 31 95", check_result::ok},
        {"a built body without payload", "05 02 EC 0C", check_result::ok},
        {"a payload byte changed", "01 11 61 62 64 31 95", check_result::bad_sum},
        {"two payload bytes swapped", "01 11 62 61 63 31 95", check_result::bad_second_sum},
        {"C1 raised and C0 lowered by the same amount", "01 11 61 62 63 30 96", check_result::bad_second_sum},
        {"three bytes whose sum is a multiple of 255", "01 11 ED", check_result::short_body},
        {"two bytes", "01 FE", check_result::short_body},
        {"no byte", "", check_result::short_body},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.name);
        // None of the bodies holds a DLE, so framing them is adding the
        // delimiters.
        const std::vector<event> events = decode_all(join({hex("10 02"), hex(c.body), hex("10 03")}));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].check, c.expected);
    }
    // Every packet the builder makes passes, whatever its fields.
    for (int sequence = 0; sequence < 16; ++sequence) {
        // Address 16 is the DLE value, so the builder must double it and the decoder must undo
        // that.
        for (int address : {0, 1, 16, 127, 255}) {
            // Lengths run from 0 to 105 bytes. The fill value reaches DLE too: address 1 with
            // sequence number 15 gives 105 bytes of 16, each doubled on the wire. The cast keeps
            // the low eight bits, so 255 + 15 becomes 14.
            const std::string payload(static_cast<std::size_t>(sequence * 7), static_cast<char>(address + sequence));
            const std::vector<event> events = decode_all(packet(address, TYPE_DATA, sequence, payload));
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].check, check_result::ok) << address << " " << sequence;
            EXPECT_EQ(events[0].address, address);
            EXPECT_EQ(events[0].sequence, sequence);
            EXPECT_EQ(events[0].payload, bytes(payload.begin(), payload.end()));
        }
    }
}

// A field whose byte did not arrive reads as -1, or as empty for the payload, so that it can't be
// taken for a real 0. Fields whose bytes are there are still filled in, although the check result
// is short_body.
TEST(TrafficCheck, AShortBodyHasNoFieldsBeyondItsBytes) {
    std::vector<event> none = decode_all(hex("10 02 10 03"));
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].address, -1);
    EXPECT_EQ(none[0].type, -1);
    EXPECT_TRUE(none[0].payload.empty());
    std::vector<event> two = decode_all(hex("10 02 01 FE 10 03"));
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].address, 1);
    // The second byte FE splits into type 14 in the low four bits and sequence number 15 in the
    // high four.
    EXPECT_EQ(two[0].type, 14);
    EXPECT_EQ(two[0].sequence, 15);
    EXPECT_EQ(two[0].check, check_result::short_body);
}

// One packet of a scripted exchange: who sent it, whether the line lost it,
// and the marks the decoder must give it.
struct step {
    // Source 0 is the master and source 1 the slave.
    std::size_t source;
    bytes wire;
    // A lost packet still gives an event, but it must not change what the decoder believes the
    // receiving end has taken.
    bool lost;
    frame_marks marks;
};

// Takes the marks in the order repeat, retransmission, stored answer, unmatched.
frame_marks marks(bool repeat, bool retransmission, bool stored_answer, bool unmatched) {
    frame_marks m;
    m.repeat = repeat;
    m.retransmission = retransmission;
    m.stored_answer = stored_answer;
    m.unmatched = unmatched;
    return m;
}

// A repeat is the slave's view: the sequence number is the one it took last. A retransmission is
// the master's view: the packet copies the one it sent just before. Either can occur without the
// other, so they are separate marks. A copy of a lost packet is only a retransmission, while the
// same packet sent after one to another address is only a repeat.
const frame_marks NONE = marks(false, false, false, false);
const frame_marks REPEAT = marks(true, false, false, false);
const frame_marks RETRANSMITTED = marks(true, true, false, false);
// Goes on the slave's answer to a packet that was itself marked a repeat.
const frame_marks STORED = marks(false, false, true, false);
const frame_marks UNMATCHED = marks(false, false, false, true);

struct exchange_case {
    const char *name;
    std::vector<step> steps;
};

// Each case is a script for a decoder that has seen nothing yet. The slave is taken to start at
// sequence number 0, and an initialize sets it back there, which is why data numbered 0 counts as
// a repeat in both situations whatever its payload.
std::vector<exchange_case> exchange_cases() {
    const bytes init = packet(1, TYPE_INIT, 0);
    const bytes ack0 = packet(1, TYPE_ACK, 0);
    const bytes data1 = packet(1, TYPE_DATA, 1, "abc");
    const bytes answer1 = packet(1, TYPE_RESPONSE, 1, "cba");
    const bytes data2 = packet(1, TYPE_DATA, 2, "de");
    const bytes answer2 = packet(1, TYPE_RESPONSE, 2, "ed");
    bytes damaged = data2;
    // Index 4 is the first payload byte, after two delimiter bytes, the address and the byte of
    // sequence and type. It turns from 64 into 65, which is no DLE, so the packet is still framed
    // whole but its sums fail.
    damaged[4] ^= 0x01;
    bytes damaged_twice = damaged;
    // A second damaged byte, 65 into 25. With one byte different the next packet still counts as a
    // copy of the damaged one; with two it does not.
    damaged_twice[5] ^= 0x40;
    return {
        {"an initialize and two exchanges",
         {{0, init, false, NONE},
          {1, ack0, false, NONE},
          {0, data1, false, NONE},
          {1, answer1, false, NONE},
          {0, data2, false, NONE},
          {1, answer2, false, NONE}}},
        {"a lost data packet is sent again and taken as new",
         {{0, data1, true, NONE}, {0, data1, false, marks(false, true, false, false)}, {1, answer1, false, NONE}}},
        {"a lost answer: the repeat is answered from the stored answer",
         {{0, data1, false, NONE},
          {1, answer1, true, NONE},
          {0, data1, false, RETRANSMITTED},
          {1, answer1, false, STORED},
          {0, data2, false, NONE},
          {1, answer2, false, NONE}}},
        {"a damaged data packet is not taken; its copy is a retransmission, new to the slave",
         {{0, data1, false, NONE},
          {1, answer1, false, NONE},
          {0, damaged, false, NONE},
          {0, data2, false, marks(false, true, false, false)},
          {1, answer2, false, NONE}}},
        {"after a damaged packet, another packet is no retransmission",
         {{0, data1, false, NONE},
          {1, answer1, false, NONE},
          {0, damaged, false, NONE},
          {0, packet(1, TYPE_DATA, 3, "de"), false, NONE}}},
        {"a damaged frame from the other side does not make the master's next packet a copy of it",
         {{0, data1, false, NONE}, {1, answer1, false, NONE}, {1, damaged, false, NONE}, {0, data2, false, NONE}}},
        {"damage to two bytes leaves the copy unmarked",
         {{0, data1, false, NONE},
          {1, answer1, false, NONE},
          {0, damaged_twice, false, NONE},
          {0, data2, false, NONE}}},
        {"a fresh slave takes sequence number 0 for a repeat",
         {{0, packet(1, TYPE_DATA, 0, "x"), false, REPEAT}, {1, ack0, false, STORED}}},
        {"after an initialize sequence number 0 is a repeat, even with another payload",
         {{0, data1, false, NONE},
          {1, answer1, false, NONE},
          {0, init, false, NONE},
          {1, ack0, false, NONE},
          {0, packet(1, TYPE_DATA, 0, "new"), false, REPEAT},
          {1, ack0, false, STORED}}},
        {"an initialize sent again is a retransmission",
         {{0, init, true, NONE}, {0, init, false, marks(false, true, false, false)}, {1, ack0, false, NONE}}},
        {"an answer to an earlier packet is unmatched",
         {{0, data1, false, NONE}, {1, answer1, false, NONE}, {0, data2, false, NONE}, {1, answer1, false, UNMATCHED}}},
        {"an answer from another address is unmatched",
         {{0, data1, false, NONE}, {1, packet(2, TYPE_RESPONSE, 1, "cba"), false, UNMATCHED}}},
        {"each address has its own sequence numbers",
         {{0, data1, false, NONE},
          {1, answer1, false, NONE},
          {0, packet(2, TYPE_DATA, 1, "abc"), false, NONE},
          {1, packet(2, TYPE_RESPONSE, 1, "cba"), false, NONE},
          {0, packet(1, TYPE_DATA, 1, "abc"), false, REPEAT}}},
    };
}

TEST(TrafficExchange, PacketsAreMarkedAsTheEndsTakeThem) {
    for (const exchange_case &c : exchange_cases()) {
        SCOPED_TRACE(c.name);
        // A new decoder for each case, since sequence numbers and the last packet would otherwise
        // carry over from the case before.
        traffic_decoder d;
        std::int64_t now = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("packet " + std::to_string(i + 1));
            const step &s = c.steps[i];
            // Each step is one whole packet, so each call must give exactly one event, for lost
            // packets too.
            const std::vector<event> events = d.feed(now += 1000, s.source, s.wire, s.lost);
            ASSERT_EQ(events.size(), 1u);
            const event &e = events[0];
            EXPECT_EQ(e.lost, s.lost);
            // The marks are compared one at a time so that a failure names the one that is wrong.
            EXPECT_EQ(e.marks.repeat, s.marks.repeat);
            EXPECT_EQ(e.marks.retransmission, s.marks.retransmission);
            EXPECT_EQ(e.marks.stored_answer, s.marks.stored_answer);
            EXPECT_EQ(e.marks.unmatched, s.marks.unmatched);
        }
    }
}

// A transport for a library master line: what it writes is kept for the
// test, what the test queues is what it reads.
struct queue_end {
    std::deque<std::uint8_t> received;
    // One entry for each write call, so the test can see that a packet went out in a single write.
    std::vector<bytes> written;
};
std::int32_t KLOV32_CALL q_available(void *io) {
    return static_cast<std::int32_t>(static_cast<queue_end *>(io)->received.size());
}
// Gives the oldest byte as a value from 0 to 255 and returns 1, or returns 0 and leaves the cell
// untouched when the queue is empty.
std::int32_t KLOV32_CALL q_read(void *io, std::int32_t *cell) {
    auto *end = static_cast<queue_end *>(io);
    if (end->received.empty()) return 0;
    *cell = end->received.front();
    end->received.pop_front();
    return 1;
}
std::int32_t KLOV32_CALL q_write(void *io, const std::uint8_t *data, std::int32_t count) {
    static_cast<queue_end *>(io)->written.emplace_back(data, data + count);
    return count;
}
// Queue 1 is the receiving side and is emptied. Other numbers change nothing, so the packets kept
// in `written` survive a flush.
std::int32_t KLOV32_CALL q_flush(void *io, std::int32_t queue) {
    if (queue == 1) static_cast<queue_end *>(io)->received.clear();
    return 0;
}
// Returns at once whatever the timeout: the test queues a whole answer before the line looks for
// it, so there is nothing to wait for.
std::int32_t KLOV32_CALL q_wait(void *io, std::int32_t) { return q_available(io); }
constexpr klov_port_ops QUEUE_OPS = {q_available, q_read, q_write, q_flush, q_wait};

// The monitor's marks against the library itself: each master packet the
// monitor marks a repeat is the one the library's slave at that address
// takes for a repeat, and each answer it marks unmatched is one the
// library's master does not accept. Traffic of a seeded generator, with
// repeated and lost packets, initializes and answers of every kind.
TEST(TrafficExchange, MarksAreWhatTheLibrarysSlaveAndMasterDecide) {
    // The seed is fixed, so a failure comes back with the same traffic on the next run. pick needs
    // a positive argument, as it divides by it.
    std::mt19937 random(34);
    const auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const int addresses[] = {1, 2, 16};

    // The slaves: one library line per address, over caller buffers (which
    // take master packets by the rule klov_get_data applies).
    std::map<int, klov_line *> slaves;
    for (const int a : addresses) {
        slaves[a] = klov_line_new(0);
        ASSERT_NE(slaves[a], nullptr);
        klov_line_slave_initialize(slaves[a], a);
    }
    // One decoder sees the packets for all three addresses, while the library has a line for each,
    // so the marks agree only if the decoder keeps its state by address.
    traffic_decoder slave_side;
    int repeats = 0;
    for (int i = 0; i < 400; ++i) {
        const int address = addresses[pick(3)];
        const int type = pick(8) == 0 ? TYPE_INIT : TYPE_DATA;
        // Just three sequence numbers are drawn, so the one a slave took last comes up often.
        const bytes p = packet(address, type, pick(3), std::string(static_cast<std::size_t>(pick(3)), 'x'));
        const bool lost = pick(6) == 0;
        const std::vector<event> events = slave_side.feed(i, 0, p, lost);
        ASSERT_EQ(events.size(), 1u);
        // The decoder has seen the lost packet but the slave is not given it. If the decoder
        // counted it as taken, the marks of later packets would part from the library's.
        if (lost) continue;
        bytes buffer = p;
        // The buffer grows to the capacity passed to the call, while `length` still holds the size
        // of the packet itself.
        buffer.resize(KLOV_PACKET_MAX);
        std::int32_t length = static_cast<std::int32_t>(p.size());
        klov_line_validate_data(slaves[address], buffer.data(), &length, KLOV_PACKET_MAX);
        const bool library_repeat = klov_line_packet_kind(slaves[address]) == KLOV_EVENT_REPEAT;
        EXPECT_EQ(events[0].marks.repeat, library_repeat) << "packet " << i;
        repeats += library_repeat ? 1 : 0;
    }
    // Without this the comparison could pass on traffic that held hardly any repeats.
    EXPECT_GT(repeats, 50) << "the traffic has repeats to compare";
    for (auto &entry : slaves) klov_line_free(entry.second);

    // The master: a library line sends data and initializes; the monitor
    // sees its packets and every answer, which the line is given too.
    queue_end end;
    klov_line *master = klov_line_new_custom(&QUEUE_OPS, &end);
    ASSERT_NE(master, nullptr);
    traffic_decoder master_side;
    int accepted = 0, refused = 0;
    // The sequence number of the master's last packet: half the answers
    // carry it, so that many match.
    int last_sequence = 0;
    for (int i = 0; i < 300; ++i) {
        // About one turn in four starts a new exchange; each turn brings an answer. So answers
        // also come before the first packet and several times after the same one.
        if (pick(4) == 0) {
            // Gives up the exchange that may still be pending, so that the next send can start its
            // own.
            klov_line_cancel(master);
            const int address = addresses[pick(3)];
            // Makes written[0] below the packet of this turn.
            end.written.clear();
            // The timeout of a minute is far longer than the loop runs, so no deadline passes and
            // no retransmission mixes with the packets written.
            const std::int32_t sent = pick(3) == 0 ? klov_line_send_init(master, address, 60000, 0)
                                                   : klov_line_send_data(master, address, 60000, 0, nullptr, 0);
            ASSERT_EQ(sent, 1);
            ASSERT_EQ(end.written.size(), 1u);
            const std::vector<event> sent_events = master_side.feed(i, 0, end.written[0]);
            ASSERT_EQ(sent_events.size(), 1u);
            // The library chooses the sequence number, so the test reads it back from the decoded
            // packet.
            last_sequence = sent_events[0].sequence;
        }
        const bytes answer =
            packet(addresses[pick(3)], pick(2) == 0 ? TYPE_ACK : TYPE_RESPONSE, pick(2) == 0 ? last_sequence : pick(16),
                   std::string(static_cast<std::size_t>(pick(2)), 'y'));
        const std::vector<event> events = master_side.feed(i, 1, answer);
        ASSERT_EQ(events.size(), 1u);
        // Replaces the queue's content, so bytes left over from an earlier answer can't be read in
        // front of this one.
        end.received.assign(answer.begin(), answer.end());
        std::uint8_t buffer[KLOV_PACKET_MAX];
        std::int32_t length = 0;
        // Only 1 means that the master took the answer; any other result counts as refused.
        const bool library_accepted = klov_line_get_response(master, buffer, &length, KLOV_PACKET_MAX) == 1;
        EXPECT_EQ(events[0].marks.unmatched, !library_accepted) << "answer " << i;
        (library_accepted ? accepted : refused) += 1;
    }
    // Both outcomes must occur often enough, or a decoder that marked every answer alike could
    // pass.
    EXPECT_GT(accepted, 20);
    EXPECT_GT(refused, 20);
    klov_line_free(master);
}

}  // namespace
}  // namespace klov::monitor::testing
