/*
 * Composes a klov_event from a body or a framed packet and hands it to the line's observer in the
 * same call. Both entry points pick out the address and control bytes, leaving -1 for what a short
 * frame lacks. Neither tests the observer for null, so callers check observed() first.
 */
#include "events.hpp"

#include "codec/constants.hpp"
#include "platform/platform.hpp"

namespace klov::events {

namespace {

struct frame_fields {
    std::int32_t address = -1;
    std::int32_t type = -1;
    std::int32_t sequence = -1;
};

frame_fields fields(std::int32_t address, std::int32_t control) {
    frame_fields f;
    f.address = address;
    if (control >= 0) {
        f.type = control & 0x0F;
        f.sequence = control >> 4;
    }
    return f;
}

void tell(line_context &line, std::int32_t kind, std::int32_t reason, frame_fields f, const std::uint8_t *frame,
          std::int32_t length, std::int32_t attempt) {
    klov_event event{};
    event.kind = kind;
    event.reason = reason;
    event.address = f.address;
    event.type = f.type;
    event.sequence = f.sequence;
    event.attempt = attempt;
    // The event borrows the caller's bytes and lives on this stack frame; an empty frame is given
    // as null with length 0.
    event.frame = length > 0 ? frame : nullptr;
    event.frame_length = length > 0 ? length : 0;
    event.time_ms = platform::tick_ms();
    line.telling = true;
    line.observer(line.observer_context, &event);
    line.telling = false;
}

}  // namespace

void tell_body(line_context &line, std::int32_t kind, std::int32_t reason, const std::uint8_t *body,
               std::int32_t length) {
    const frame_fields f = fields(length > 0 ? body[0] : -1, length > 1 ? body[1] : -1);
    tell(line, kind, reason, f, body, length, 0);
}

void tell_packet(line_context &line, std::int32_t kind, const std::uint8_t *packet, std::int32_t length,
                 std::int32_t attempt) {
    // The first two body bytes behind DLE STX, each possibly doubled.
    std::int32_t body[2] = {-1, -1};
    // For 10 02 10 10 25, the doubled address 0x10 moves i from 2 to 4, where control 0x25 gives
    // type 5, sequence 2.
    std::int32_t i = 2;
    for (std::int32_t &byte : body) {
        if (i >= length - 2) {
            break;
        }
        byte = packet[i];
        i += packet[i] == codec::DLE ? 2 : 1;
    }
    tell(line, kind, KLOV_ERR_NONE, fields(body[0], body[1]), packet, length, attempt);
}

}  // namespace klov::events
