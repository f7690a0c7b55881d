// A decoded frame's fields in JSON, one list of names for every command
// that shows frames.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "packet_dump.hpp"

namespace klov::tool {

// The fields of one frame on the wire, named as every command that shows
// frames in JSON (master and slave traces, decode, log, monitor) names them:
//   "address": 1, "type": "data", "sequence": 1, "length": 3,
//   "payload": "61 62 63", "text": "abc", "check": "ok"
// type is the name of the packet type ("init", "data", "ack", "response",
// or "type N" for the other codes); check is "ok" or what failed ("short",
// "bad sum", "bad second sum"). A caller adds its own fields beside them:
// "kind" ("frame", "stray", ...), "direction" ("tx"/"rx" seen from the
// command's side of the port, "a->b"/"b->a" on a line), "time_us"
// (microseconds since the command started), "wire" (the bytes as sent, in
// hex), "marks" (a list: "repeat", "retransmission", "stored answer", ...).
struct frame_fields {
    int address = 0;
    int type = 0;
    int sequence = 0;
    std::span<const std::uint8_t> payload;
    std::string check = "ok";
};

nlohmann::json frame_to_json(const frame_fields &frame);

// The fields of a decoded frame. A body too short for an address and a
// control byte gives address, type and sequence 0, as klov decode and klov
// log have always written them.
frame_fields frame_fields_of(const capture_item &frame);

}  // namespace klov::tool
