// Looking inside captures: finds the packets in a stream of bytes the way a
// receiver on the line would, and describes each packet body for a person.
//
// This is the tool's own reading of the wire format, independent of the
// library's decoder, so that a capture can be examined without touching any
// receiver state and whatever the bytes hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace klov::tool {

namespace wire {
inline constexpr std::uint8_t DLE = 0x10;
inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t ETX = 0x03;
// A receiver drops a body the moment it has stored this many bytes.
inline constexpr std::size_t kDiscardedBodyLength = 258;
// Address byte and control byte in front, C0 and C1 behind.
inline constexpr std::size_t kBodyOverhead = 4;
}  // namespace wire

// The name of a packet type ("init", "data", "ack", "response"), or
// "type N" for the codes 4 to 15.
std::string type_name(int type);

// What a packet body says, and whether a receiver would take it.
struct BodyInfo {
    std::size_t length = 0;
    // A body of 2 bytes or more has an address byte and a control byte.
    bool has_header = false;
    int address = 0;
    int type = 0;
    int sequence = 0;
    // The bytes between the control byte and the check bytes; empty for a
    // body shorter than 4 bytes.
    std::vector<std::uint8_t> payload;
    // The receiver's test: a body of at least 4 bytes whose byte sum and
    // second sum (of the running byte sums), check bytes included, are both
    // multiples of 255.
    bool sum_ok = false;
    bool long_enough = false;
    unsigned sum_remainder = 0;
    unsigned second_sum_remainder = 0;
    // C1 as received and as the sender computes it from address, control
    // byte and payload, for a person looking for what went wrong.
    // Present for bodies of 4 bytes or more.
    std::optional<std::uint8_t> c1_received;
    std::optional<std::uint8_t> c1_expected;
};

BodyInfo describe_body(std::span<const std::uint8_t> body);

// One finding in a capture, in the order of the bytes.
struct CaptureItem {
    enum class Kind {
        packet,      // a complete packet: DLE STX ... DLE ETX
        skipped,     // bytes outside any packet
        unfinished,  // a packet that a new DLE STX, or the end of the input, cut off
        discarded,   // a packet whose body grew past 257 bytes, dropped by the receiver
    };
    Kind kind = Kind::skipped;
    // The first byte of the item in the input and the number of input bytes
    // it covers (for a packet, DLE STX to DLE ETX).
    std::size_t offset = 0;
    std::size_t length = 0;
    // For a packet: its body, with the doubled DLE bytes made single again.
    std::vector<std::uint8_t> body;
    // For a packet: offsets of DLE pairs that are neither a doubled DLE nor a
    // delimiter. A receiver drops both bytes of such a pair.
    std::vector<std::size_t> dropped_pairs;
};

// Splits bytes into packets and skipped bytes. Any input is accepted; every
// input byte belongs to exactly one item.
std::vector<CaptureItem> decode_capture(std::span<const std::uint8_t> bytes);

// The description of a body on one line, such as
// "address 1, type data, sequence 1, payload 3 bytes 61 62 63 |abc|, checksum ok".
std::string body_summary(const BodyInfo &info);

// The notes a person should see beside that line, such as a C1 that does
// not match its content. Empty when there is nothing to say.
std::vector<std::string> body_notes(const BodyInfo &info);

// What a capture held so far, for its closing line.
struct CaptureCounts {
    std::size_t packets = 0;
    std::size_t passing = 0;
    // Bytes outside complete packets: skipped, unfinished and discarded.
    std::size_t skipped = 0;
    // Unfinished and discarded packets.
    std::size_t broken = 0;
};

// One item as `klov decode` prints it: its line and the notes indented
// below, each with its line feed. bytes are the bytes the item's offsets
// count in, which begin at offset base of the whole input; at_end says that
// the input ends with this item. Adds the item to counts.
std::string render_item(std::span<const std::uint8_t> bytes, const CaptureItem &item, std::size_t base, bool at_end,
                        CaptureCounts &counts);

// "3 packets (2 pass the checksum, 1 fail), 5 bytes skipped" and a line feed.
std::string render_counts(const CaptureCounts &counts);

// A whole capture, as `klov decode` prints it: one line per item with the
// notes indented below, and a closing count.
std::string render_capture(std::span<const std::uint8_t> bytes, const std::vector<CaptureItem> &items);

}  // namespace klov::tool
