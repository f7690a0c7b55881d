// Looking inside captures: finds the packets in a stream of bytes the way a
// receiver on the line would (the wire reader, src/wire), and describes each
// packet body for a person.
//
// Nothing here touches a receiver's state, so a capture can be examined
// whatever the bytes hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wire/reader.hpp"

namespace klov::tool {

// The name of a packet type ("init", "data", "ack", "response"), or
// "type N" for the codes 4 to 15.
std::string type_name(int type);

// What a packet body says, and whether a receiver would take it.
struct body_info {
    std::size_t length = 0;
    // A body of 2 bytes or more has an address byte and a control byte.
    bool has_header = false;
    int address = 0;
    int type = 0;
    int sequence = 0;
    // The bytes between the control byte and the check bytes; empty for a
    // body shorter than 4 bytes.
    std::vector<std::uint8_t> payload;
    // The receiver's test (codec::check_body): at least 4 and at most 257
    // bytes, and both Fletcher sums over the body, check bytes included,
    // multiples of 255.
    codec::body_check check{codec::body_verdict::ok, {0, 0}};
    bool sum_ok = false;
    // C0 and C1 as received and as the sender computes them from address,
    // control byte and payload, for a person looking for what went wrong.
    // Present for bodies of 4 bytes or more.
    std::optional<std::uint8_t> c0_received;
    std::optional<std::uint8_t> c0_expected;
    std::optional<std::uint8_t> c1_received;
    std::optional<std::uint8_t> c1_expected;

    // The verdict's name: "ok", "short", "long", "bad sum", "bad second sum".
    const char *check_name() const { return wire::check_name(check.verdict); }
};

body_info describe_body(std::span<const std::uint8_t> body);

// Why a receiver drops an overlong packet: "its body grew past 257 bytes".
std::string overlong_reason();

// One finding in a capture, in the order of the bytes: an outcome of the
// wire reader.
struct capture_item {
    using item_kind = wire::outcome_kind;
    item_kind kind = item_kind::stray;
    // The first byte of the item in the input and the number of input bytes
    // it covers (for a frame, DLE STX to DLE ETX).
    std::size_t offset = 0;
    std::size_t length = 0;
    // The bytes it covers, unless wire_cut: then the first of them.
    std::vector<std::uint8_t> wire;
    bool wire_cut = false;
    // For a frame: its body, with the doubled DLE bytes made single again.
    std::vector<std::uint8_t> body;
    // For a frame: the number of DLE pairs that are neither a doubled DLE
    // nor a delimiter (a receiver drops both bytes of such a pair), and the
    // offsets of the first few of them.
    std::size_t dropped_pair_count = 0;
    std::vector<std::size_t> dropped_pairs;
    // For an unfinished packet: the end of the input cut it off, not the
    // next DLE STX.
    bool at_end = false;
};

// The item of an outcome of the wire reader.
capture_item item_of(const wire::outcome &o);

// Splits bytes into frames, stray bytes and broken packets. Any input is
// accepted; every input byte belongs to exactly one item, and adjacent stray
// bytes to one.
std::vector<capture_item> decode_capture(std::span<const std::uint8_t> bytes);

// The description of a body on one line, such as
// "address 1, type data, sequence 1, payload 3 bytes 61 62 63 |abc|, checksum ok".
std::string body_summary(const body_info &info);

// The notes a person should see beside that line, such as a C1 that does
// not match its content. Empty when there is nothing to say.
std::vector<std::string> body_notes(const body_info &info);

// What a capture held so far, for its closing line.
struct capture_counts {
    std::size_t packets = 0;
    std::size_t passing = 0;
    // Bytes outside complete packets: skipped, unfinished and discarded.
    std::size_t skipped = 0;
    // Unfinished and discarded packets.
    std::size_t broken = 0;
};

// One item as `klov decode` prints it: its line and the notes indented
// below, each with its line feed. Adds the item to counts.
std::string render_item(const capture_item &item, capture_counts &counts);

// "3 packets (2 pass the checksum, 1 fail), 5 bytes skipped" and a line feed.
std::string render_counts(const capture_counts &counts);

// A whole capture, as `klov decode` prints it: one line per item with the
// notes indented below, and a closing count.
std::string render_capture(const std::vector<capture_item> &items);

}  // namespace klov::tool
