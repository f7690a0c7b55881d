#include "wire/find_frame.hpp"

#include <cstring>
#include <span>

#include "wire/reader.hpp"

namespace klov::wire {

std::int32_t find_frame(const std::uint8_t *data, std::int32_t length, std::int32_t from, klov_wire_frame &frame) {
    // The reader keeps about 1.4 KB, on the caller's stack: nothing is
    // allocated and nothing outlives the call.
    reader framing;
    std::span<const std::uint8_t> rest(data + from, static_cast<std::size_t>(length - from));
    outcome out;
    while (framing.read(rest, 0, out)) {
        if (out.kind != outcome_kind::frame) {
            continue;
        }
        const auto body = out.body;
        // A body too short for its header gives -1 for the fields it lacks.
        frame.offset = from + static_cast<std::int32_t>(out.begin);
        frame.size = static_cast<std::int32_t>(out.length());
        frame.address = !body.empty() ? body[0] : -1;
        frame.type = out.has_header() ? out.type() : -1;
        frame.sequence = out.has_header() ? out.sequence() : -1;
        frame.ok = out.check.ok() ? 1 : 0;
        const auto payload = out.payload();
        frame.payload_length = static_cast<std::int32_t>(payload.size());
        if (!payload.empty()) {
            std::memcpy(frame.payload, payload.data(), payload.size());
        }
        return from + static_cast<std::int32_t>(out.end);
    }
    return 0;
}

}  // namespace klov::wire
