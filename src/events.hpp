// What a line tells its observer: every frame sent and received and every
// decision taken on one. Nothing is composed, and nothing else is done,
// while a line has no observer (the default context never has one).
#pragma once

#include <klov32.h>

#include <cstdint>

#include "state.hpp"

namespace klov::events {

// Tells the observer of a body (a frame without delimiters and doubling):
// its address, type and sequence number are its first two bytes.
void tell_body(line_context &line, std::int32_t kind, std::int32_t reason, const std::uint8_t *body,
               std::int32_t length);
// Tells the observer of a packet as written to the port (DLE STX ... DLE
// ETX, DLE doubled), with the master's retransmission count.
void tell_packet(line_context &line, std::int32_t kind, const std::uint8_t *packet, std::int32_t length,
                 std::int32_t attempt);

inline bool observed(const line_context &line) { return line.observer != nullptr; }

// Records what the slave did with the packet it took and tells the
// observer: kind is KLOV_EVENT_NEW, _REPEAT, _INIT or _DROPPED.
inline void slave_decision(line_context &line, std::int32_t kind, std::int32_t reason, const std::uint8_t *body,
                           std::int32_t length) {
    line.packet_kind = kind;
    if (observed(line)) {
        tell_body(line, kind, reason, body, length);
    }
}

}  // namespace klov::events
