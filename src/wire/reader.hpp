// The wire reader: frames a stream of bytes exactly as a receiver of the
// library does and says what became of every byte, with its offsets in the
// stream. It is the one reading of the wire format for everything that looks
// at a line from outside a receiver: the monitor, the decoders of captures
// and logs, the traces of the roles and the virtual line's packet faults.
//
// Two layers, both on the library's own byte step (codec::step_registers)
// and its body check (codec::check_body), so that they cannot drift from
// what a receiver does:
//   framer  one byte at a time, what the byte did to the framing (a step);
//   reader  the outcomes those steps make: a frame with its body and its
//           check, a run of stray bytes, an unfinished packet, an overlong
//           one, each with its first and last offset and its bytes as they
//           were on the wire.
//
// Like the library, both work on fixed storage: nothing is allocated, and
// what an outcome shows lives in the reader until its next call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/decoder.hpp"
#include "codec/fletcher.hpp"

namespace klov::wire {

// What one byte did to a receiver's framing.
enum class step : std::uint8_t {
    escape,        // a DLE; the next byte says what it is
    stored,        // a body byte stored: a plain byte, or the second DLE of a doubled pair
    outside,       // a byte outside any packet, or the second byte of a DLE pair there
    start,         // the STX of a DLE STX: a packet begins, and one being collected is dropped
    end,           // the ETX of a DLE ETX that closes a packet: its body is complete
    dropped_pair,  // after a DLE in a packet, a byte other than DLE, STX or ETX: both are dropped
    overlong,      // a body byte stored as the 258th: the receiver drops the packet
};

class framer {
public:
    // Takes one byte through the receiver's transitions.
    step take(std::uint8_t byte) {
        const bool was_escape = registers_.escape_pending;
        const bool was_in_packet = registers_.in_packet;
        const std::int32_t completed = codec::step_registers(registers_, body_.data(), byte);
        if (completed != codec::NOT_COMPLETE) {
            completed_ = completed;
            return step::end;
        }
        if (!was_escape && byte == codec::DLE) {
            return step::escape;
        }
        if (was_escape && byte == codec::STX) {
            return step::start;
        }
        if (!was_in_packet) {
            return step::outside;
        }
        if (was_escape && byte != codec::DLE) {
            return step::dropped_pair;
        }
        // The limit ends the packet at the byte that reaches it.
        return registers_.in_packet ? step::stored : step::overlong;
    }

    // A DLE STX has been taken and nothing has ended the packet since.
    bool in_packet() const { return registers_.in_packet; }
    // The last byte was a DLE whose meaning the next byte gives.
    bool escape_pending() const { return registers_.escape_pending; }
    // After step::end: the body, valid until the next byte.
    std::span<const std::uint8_t> body() const { return {body_.data(), static_cast<std::size_t>(completed_)}; }

    // Back to the state of a receiver that has taken nothing.
    void reset() {
        registers_ = {false, false, 0};
        completed_ = 0;
    }

private:
    codec::decoder_registers registers_{false, false, 0};
    std::array<std::uint8_t, codec::MAX_SENT_BODY> body_{};
    std::int32_t completed_ = 0;
};

enum class outcome_kind : std::uint8_t {
    frame,       // DLE STX to DLE ETX: a body a receiver delivers, with its check
    stray,       // bytes outside any packet, which a receiver passes over
    unfinished,  // a packet cut off by the next DLE STX or by the end of the input
    overlong,    // a packet whose body reached 258 bytes, dropped there by the receiver
};

// The names every output of the tools gives the outcomes and the check
// verdicts: "frame", "stray", "unfinished", "overlong"; "ok", "short",
// "long", "bad sum", "bad second sum".
const char *kind_name(outcome_kind kind);
const char *check_name(codec::body_verdict verdict);
// The longest check name, for columns of text.
inline constexpr std::size_t CHECK_NAME_WIDTH = 14;

struct outcome {
    outcome_kind kind = outcome_kind::stray;
    // The offsets of the outcome's first byte and of the byte behind its
    // last, counted from the first byte the reader took.
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    // The tag given with the bytes that held the outcome's first byte (a
    // time, for a watch).
    std::int64_t tag = 0;
    // The bytes as they were on the wire, from begin on: all of them, unless
    // wire_cut says that only the first reader::WIRE_CAPACITY are kept (a
    // packet padded out with dropped pairs).
    std::span<const std::uint8_t> wire;
    bool wire_cut = false;

    // Frames: the body with the DLE doubling undone, and the receiver's check.
    std::span<const std::uint8_t> body;
    codec::body_check check{codec::body_verdict::ok, {0, 0}};
    // Frames: the DLE pairs dropped inside it, and the offsets of the first
    // few of them (of their DLE).
    std::uint32_t dropped_pairs = 0;
    static constexpr std::size_t NOTED_PAIRS = 8;
    std::array<std::uint64_t, NOTED_PAIRS> dropped_at{};

    // Unfinished packets: the end of the input cut it off, not a DLE STX.
    bool at_end = false;

    std::uint64_t length() const { return end - begin; }
    // A body of 2 bytes or more has an address byte and a control byte.
    bool has_header() const { return body.size() >= 2; }
    int address() const { return body[0]; }
    int type() const { return body[1] & 0x0F; }
    int sequence() const { return body[1] >> 4; }
    // The bytes between the control byte and the check bytes; empty for a
    // body of fewer than 4 bytes.
    std::span<const std::uint8_t> payload() const {
        return body.size() >= codec::BODY_OVERHEAD ? body.subspan(2, body.size() - codec::BODY_OVERHEAD)
                                                   : std::span<const std::uint8_t>{};
    }
};

class reader {
public:
    // The most wire bytes an outcome keeps: more than the longest frame (DLE
    // STX, 257 body bytes each doubled, DLE ETX) and the longest run of stray
    // bytes shown in one piece.
    static constexpr std::size_t WIRE_CAPACITY = 1024;

    // Takes bytes from the front of `bytes` (removing them from it) until an
    // outcome is complete; true with `out` filled then. False when the bytes
    // ran out first. `tag` goes with every byte of this call. Stray bytes are
    // held until a packet starts, WIRE_CAPACITY of them are held or
    // flush_stray; a lone DLE at the end waits for the byte that tells what
    // it is. What `out` shows is valid until the next call.
    bool read(std::span<const std::uint8_t> &bytes, std::int64_t tag, outcome &out);

    // The stray bytes held so far, as one outcome; false when there are
    // none. A DLE whose meaning is still open is not among them.
    bool flush_stray(outcome &out);

    // The end of the input, or of what a receiver took (a flush of its
    // queue): the stray bytes held, with a lone DLE at the very end among
    // them, or the packet being collected, as unfinished and cut off by the
    // end. Call until false; framing then starts afresh, the offsets go on.
    bool finish(outcome &out);

    // The bytes taken so far.
    std::uint64_t offset() const { return offset_; }
    const framer &framing() const { return framer_; }

private:
    enum class holding : std::uint8_t { nothing, stray, packet };

    // A packet padded out with dropped pairs can be longer than the storage;
    // its offsets still tell its length.
    void keep(std::uint8_t byte) {
        if (wire_length_ < wire_.size()) {
            wire_[wire_length_++] = byte;
        }
    }
    void begin_item(holding what, std::uint64_t begin, std::int64_t tag);
    void emit(outcome &out, outcome_kind kind, std::uint64_t end);

    framer framer_;
    std::uint64_t offset_ = 0;
    holding holding_ = holding::nothing;
    std::uint64_t item_begin_ = 0;
    std::int64_t item_tag_ = 0;
    // Where and with which tag the pending DLE came.
    std::uint64_t escape_offset_ = 0;
    std::int64_t escape_tag_ = 0;
    std::uint32_t dropped_pairs_ = 0;
    std::array<std::uint64_t, outcome::NOTED_PAIRS> dropped_at_{};
    std::size_t wire_length_ = 0;
    std::array<std::uint8_t, WIRE_CAPACITY> wire_{};
};

}  // namespace klov::wire
