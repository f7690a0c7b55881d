// klov_find_frame: frames in wire bytes with their offsets, framed as the
// receiver frames them, resumable from where the last frame ended.
#include <gtest/gtest.h>
#include <klov32.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "codec_cases.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

using namespace codec_tests;

// Walks wire bytes with klov_find_frame and compares what it reports with expected rows.
// all_frames turns each klov_wire_frame into a Found and passes the returned end offset back in as
// the next start, so whole lists can be compared at once. The later tests call the search directly
// for long input, start offsets and refused arguments.
struct Found {
    // offset counts from the start of the whole input, and size is in wire bytes, framing and
    // doubled DLEs included. A field the body is too short to hold is -1. ok is 0 for a frame that
    // is complete but fails the check.
    std::int32_t offset, size, address, type, sequence, ok;
    // Holds the bytes with DLE doubling undone, copied because one klov_wire_frame serves the
    // whole search.
    Bytes payload;
    bool operator==(const Found &) const = default;
};

// Lets gtest print a mismatch as readable fields instead of raw object bytes.
std::ostream &operator<<(std::ostream &out, const Found &f) {
    return out << "{offset " << f.offset << ", size " << f.size << ", address " << f.address << ", type " << f.type
               << ", sequence " << f.sequence << ", ok " << f.ok << ", payload " << to_hex(f.payload) << "}";
}

// Every frame of the bytes, searching on from where each one ended.
std::vector<Found> all_frames(const Bytes &wire) {
    std::vector<Found> out;
    const auto length = static_cast<std::int32_t>(wire.size());
    std::int32_t at = 0;
    klov_wire_frame frame{};
    // A positive result is the offset just behind the frame; 0 (none left) and -1 (bad arguments)
    // both end the loop.
    for (std::int32_t end; (end = klov_find_frame(wire.data(), length, at, &frame)) > 0; at = end) {
        EXPECT_GT(end, at);
        EXPECT_EQ(end, frame.offset + frame.size) << "the search resumes behind the frame";
        out.push_back({frame.offset, frame.size, frame.address, frame.type, frame.sequence, frame.ok,
                       Bytes(frame.payload, frame.payload + frame.payload_length)});
    }
    return out;
}

struct FrameCase {
    std::string name;
    Bytes wire;
    std::vector<Found> frames;
};

TEST(FindFrame, FramesAsTheReceiverDoes) {
    const Bytes swapped = hex("10 02 01 11 62 61 63 31 95 10 03");
    // In "doubled DLE bytes" the 13 wire bytes carry address 10, then 21 (low half type 1, high
    // half sequence 2), payload 10 10 and two check bytes. In "stray bytes around it" the 10 03
    // comes before any DLE STX and closes nothing, so the frame starts at offset 4.
    const std::vector<FrameCase> cases = {
        {"one packet", kDataAbc, {{0, 11, 1, 1, 1, 1, hex("61 62 63")}}},
        {"stray bytes around it",
         concat(hex("55 10 03 AA"), concat(kDataAbc, hex("FF"))),
         {{4, 11, 1, 1, 1, 1, hex("61 62 63")}}},
        {"a second DLE STX restarts the frame",
         concat(hex("10 02 01 02"), kDataAbc),
         {{4, 11, 1, 1, 1, 1, hex("61 62 63")}}},
        {"doubled DLE bytes", hex("10 02 10 10 21 10 10 10 10 DA D3 10 03"), {{0, 13, 16, 1, 2, 1, hex("10 10")}}},
        {"two packets back to back",
         concat(kDataAbc, hex("10 02 05 02 EC 0C 10 03")),
         {{0, 11, 1, 1, 1, 1, hex("61 62 63")}, {11, 8, 5, 2, 0, 1, {}}}},
        // The byte sum still passes; the second check byte does not.
        {"swapped payload bytes", swapped, {{0, 11, 1, 1, 1, 0, hex("62 61 63")}}},
        {"a changed byte", hex("10 02 01 11 61 62 64 31 95 10 03"), {{0, 11, 1, 1, 1, 0, hex("61 62 64")}}},
        {"an empty body", hex("10 02 10 03"), {{0, 4, -1, -1, -1, 0, {}}}},
        {"a body of one byte", hex("10 02 FF 10 03"), {{0, 5, 255, -1, -1, 0, {}}}},
        {"a body of three bytes", hex("10 02 01 FD 01 10 03"), {{0, 7, 1, 13, 15, 0, {}}}},
        {"unfinished at the end", hex("10 02 01 11 61 62 63 31 95 10"), {}},
        {"no DLE STX", hex("01 11 61 62 63 31 95 10 03"), {}},
        {"nothing", {}, {}},
    };
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(all_frames(c.wire), c.frames);
    }
}

TEST(FindFrame, TheBodyLimitIsTheReceivers) {
    // 253 payload bytes reach a receiver; 254 make a 258-byte body, which it
    // drops, and the frame behind that one is still found.
    const Bytes largest = reference_packet(1, 0x11, Bytes(253, 0x61));
    const auto found = all_frames(largest);
    // Must stop the test on failure, since found[0] is read next.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].payload, Bytes(253, 0x61));
    EXPECT_EQ(found[0].ok, 1);
    const Bytes dropped = reference_packet(1, 0x11, Bytes(254, 0x61));
    const Bytes ack = hex("10 02 05 02 EC 0C 10 03");
    // An overlong frame gives no row at all, unlike a bad sum, which gives one with ok 0.
    EXPECT_EQ(all_frames(concat(dropped, ack)),
              (std::vector<Found>{{static_cast<std::int32_t>(dropped.size()), 8, 5, 2, 0, 1, {}}}));
}

TEST(FindFrame, ReadsAnyLengthAndStartsWhereAsked) {
    Bytes wire(100000, 0x00);
    wire = concat(wire, kDataAbc);
    const auto length = static_cast<std::int32_t>(wire.size());
    klov_wire_frame frame{};
    // The frame ends on the last byte, so the end offset equals the length, 100011.
    EXPECT_EQ(klov_find_frame(wire.data(), length, 0, &frame), length);
    EXPECT_EQ(frame.offset, 100000);
    // From inside the frame the search no longer sees its DLE STX.
    EXPECT_EQ(klov_find_frame(wire.data(), length, 100001, &frame), 0);
    // A start equal to the length is valid and finds nothing; one further is refused with -1, as
    // the next test shows.
    EXPECT_EQ(klov_find_frame(wire.data(), length, length, &frame), 0);
}

TEST(FindFrame, BadArgumentsGiveMinusOneAndWriteNothing) {
    klov_wire_frame frame{};
    // A marker no search here would write, as the only frame in the input lies at offset 0.
    frame.offset = 77;
    const Bytes &w = kDataAbc;
    const auto n = static_cast<std::int32_t>(w.size());
    EXPECT_EQ(klov_find_frame(w.data(), n, 0, nullptr), -1);
    EXPECT_EQ(klov_find_frame(nullptr, n, 0, &frame), -1);
    EXPECT_EQ(klov_find_frame(nullptr, INT32_MAX, 0, &frame), -1);
    EXPECT_EQ(klov_find_frame(w.data(), -1, 0, &frame), -1);
    EXPECT_EQ(klov_find_frame(w.data(), n, -1, &frame), -1);
    EXPECT_EQ(klov_find_frame(w.data(), n, n + 1, &frame), -1);
    EXPECT_EQ(frame.offset, 77);
    // NULL with length 0 is an empty search, not a bad argument.
    EXPECT_EQ(klov_find_frame(nullptr, 0, 0, &frame), 0);
}

}  // namespace
}  // namespace klov::testing
