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

// One finding in a stream of bytes, in the order of the bytes: an outcome of
// the wire reader and what its body says. This is the tool's one
// description of a decoded frame: klov decode and klov log render it as
// text and JSON, and the monitor's events (which add their side, time and
// marks) are these items too.
struct capture_item {
    using item_kind = wire::outcome_kind;
    item_kind kind = item_kind::stray;
    // The first byte of the item, counted in the bytes of its stream.
    std::size_t offset = 0;
    // Bytes the line dropped: the far end never got them.
    bool lost = false;
    // The bytes as they were on the wire: for a frame, DLE STX to DLE ETX;
    // for an unfinished or overlong packet, from its DLE STX on; for stray
    // bytes, those bytes. A packet padded out with dropped pairs beyond
    // wire::reader::WIRE_CAPACITY keeps only its first bytes here;
    // wire_length is the number it covers on the wire.
    std::vector<std::uint8_t> wire;
    std::size_t wire_length = 0;
    bool wire_cut() const { return wire.size() < wire_length; }

    // Frames only: the body with the doubled DLE bytes made single again,
    // and what it says. A body shorter than 2 bytes has no address and
    // control byte; address, type and sequence are -1 then. The payload is
    // the bytes between the control byte and the check bytes; empty for a
    // body shorter than 4 bytes.
    std::vector<std::uint8_t> body;
    int address = -1;
    int type = -1;
    int sequence = -1;
    std::vector<std::uint8_t> payload;
    // The receiver's test (codec::check_body): at least 4 and at most 257
    // bytes, and both Fletcher sums over the body, check bytes included,
    // multiples of 255; sums holds their remainders.
    codec::body_verdict check = codec::body_verdict::ok;
    codec::fletcher_sums sums{0, 0};
    // DLE pairs inside the frame that are neither a doubled DLE nor a
    // delimiter (a receiver drops both of their bytes), and the offsets of
    // the first few of them.
    std::size_t dropped_pairs = 0;
    std::vector<std::size_t> dropped_at;

    // Unfinished packets only: true when the end of the input cut it off,
    // false when the next DLE STX did.
    bool at_end = false;

    bool has_header() const { return address >= 0; }
    // The verdict's name: "ok", "short", "long", "bad sum", "bad second sum".
    const char *check_name() const { return wire::check_name(check); }
};

// A frame item of a body alone, without its framing (the bodies that klov
// log's received records hold).
capture_item describe_body(std::span<const std::uint8_t> body);

// Why a receiver drops an overlong packet: "its body grew past 257 bytes".
std::string overlong_reason();

// The item of an outcome of the wire reader.
capture_item item_of(const wire::outcome &o, bool lost = false);

// Splits bytes into frames, stray bytes and broken packets. Any input is
// accepted; every input byte belongs to exactly one item, and adjacent stray
// bytes to one.
std::vector<capture_item> decode_capture(std::span<const std::uint8_t> bytes);

// The description of a body on one line, such as
// "address 1, type data, sequence 1, payload 3 bytes 61 62 63 |abc|, checksum ok".
std::string body_summary(const capture_item &frame);

// The notes a person should see beside that line, such as a C1 that does
// not match its content. Empty when there is nothing to say.
std::vector<std::string> body_notes(const capture_item &frame);

// What a capture or a watch held so far, for its closing line.
struct capture_counts {
    std::size_t frames = 0;
    std::size_t passing = 0;
    std::size_t lost_frames = 0;
    // Unfinished and overlong packets, and frames with dropped pairs.
    std::size_t framing_errors = 0;
    std::size_t stray_bytes = 0;
    // Unfinished and overlong packets, and the bytes they cover.
    std::size_t broken = 0;
    std::size_t broken_bytes = 0;

    void add(const capture_item &item);
    capture_counts &operator+=(const capture_counts &other);
    // Whether every frame passed its check and no framing error was seen.
    // Stray bytes do not count against it: a receiver passes over them,
    // and a line that starts up or a device that resets often sends some.
    bool clean() const { return passing == frames && framing_errors == 0; }
    // The watch's closing line, without a line feed: "3 frames (2 pass the
    // check, 1 fail), 2 framing errors, 2 stray bytes".
    std::string summary() const;
};

// One item as `klov decode` prints it: its line and the notes indented
// below, each with its line feed. Adds the item to counts.
std::string render_item(const capture_item &item, capture_counts &counts);

// klov decode's closing line: "3 packets (2 pass the checksum, 1 fail), 5
// bytes skipped" (stray bytes and those of broken packets) and a line feed.
std::string render_counts(const capture_counts &counts);

// A whole capture, as `klov decode` prints it: one line per item with the
// notes indented below, and a closing count.
std::string render_capture(const std::vector<capture_item> &items);

}  // namespace klov::tool
