/*
 * Turns a raw frame into one klov_event and hands it to the line's observer before returning. Both
 * entry points pick out the address, control byte and payload, then meet in tell, which fills the
 * event and makes the call. Neither checks that an observer is set, so callers test observed
 * first.
 */
#include "events.hpp"

#include <array>

#include "codec/constants.hpp"
#include "platform/platform.hpp"

namespace klov::events {

namespace {

struct frame_fields {
    std::int32_t address = -1;
    std::int32_t type = -1;
    std::int32_t sequence = -1;
};

// A control byte of 0x21 gives type 1 and sequence 2; a negative control stands for an absent byte
// and leaves both at -1.
frame_fields fields(std::int32_t address, std::int32_t control) {
    frame_fields f;
    f.address = address;
    if (control >= 0) {
        f.type = control & 0x0F;
        f.sequence = control >> 4;
    }
    return f;
}

// The bytes between the control byte and the last two of a body.
struct payload_range {
    const std::uint8_t *data = nullptr;
    std::int32_t length = 0;
};

payload_range payload_of(const std::uint8_t *body, std::int32_t length) {
    if (length <= codec::BODY_OVERHEAD) {
        return {};
    }
    return {body + 2, length - codec::BODY_OVERHEAD};
}

void tell(line_context &line, std::int32_t kind, std::int32_t reason, frame_fields f, const std::uint8_t *frame,
          std::int32_t length, std::int32_t attempt, payload_range payload) {
    // The event is a local, so an observer must copy what it wants to keep.
    klov_event event{};
    event.kind = kind;
    event.reason = reason;
    event.address = f.address;
    event.type = f.type;
    event.sequence = f.sequence;
    event.attempt = attempt;
    event.frame = length > 0 ? frame : nullptr;
    event.frame_length = length > 0 ? length : 0;
    event.time_ms = platform::tick_ms();
    event.payload = payload.data;
    event.payload_length = payload.length;
    // While this is set, klov_line calls that test unusable turn the observer away, so it cannot
    // start an exchange inside the one being told.
    line.telling = true;
    line.observer(line.observer_context, &event);
    line.telling = false;
}

}  // namespace

void tell_body(line_context &line, std::int32_t kind, std::int32_t reason, const std::uint8_t *body,
               std::int32_t length) {
    const frame_fields f = fields(length > 0 ? body[0] : -1, length > 1 ? body[1] : -1);
    tell(line, kind, reason, f, body, length, 0, payload_of(body, length));
}

void tell_packet(line_context &line, std::int32_t kind, const std::uint8_t *packet, std::int32_t length,
                 std::int32_t attempt) {
    // The body behind DLE STX with its doubling undone, for its address,
    // control byte and payload: a packet of the builder holds at most a
    // body of 258 bytes.
    std::array<std::uint8_t, codec::MAX_SENT_BODY> body{};
    std::int32_t body_length = 0;
    for (std::int32_t i = 2; i < length - 2 && body_length < codec::MAX_SENT_BODY; ++i) {
        body[static_cast<std::size_t>(body_length++)] = packet[i];
        // Skips the second DLE of a pair: DLE DLE 05 becomes DLE 05.
        i += packet[i] == codec::DLE ? 1 : 0;
    }
    const frame_fields f = fields(body_length > 0 ? body[0] : -1, body_length > 1 ? body[1] : -1);
    // The frame is passed still doubled, but the payload points into the local array and ends with
    // this call.
    tell(line, kind, KLOV_ERR_NONE, f, packet, length, attempt, payload_of(body.data(), body_length));
}

}  // namespace klov::events
