/*
 * Turns a decoded capture item into plain frame fields, and such fields into one JSON object.
 */
#include "frame_json.hpp"

#include <algorithm>

#include "hex.hpp"

namespace klov::tool {

nlohmann::json frame_to_json(const frame_fields &frame) {
    return {
        {"address", frame.address},
        {"type", type_name(frame.type)},
        {"sequence", frame.sequence},
        {"length", frame.payload.size()},
        {"payload", format_hex(frame.payload)},
        {"text", printable_text(frame.payload)},
        {"check", frame.check},
    };
}

// Negative numbers become 0. The payload is only a view, so frame must outlive the result.
frame_fields frame_fields_of(const capture_item &frame) {
    return {std::max(frame.address, 0), std::max(frame.type, 0), std::max(frame.sequence, 0), frame.payload,
            frame.check_name()};
}

}  // namespace klov::tool
