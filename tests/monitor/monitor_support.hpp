// Helpers of the monitor tests: packets built by the library itself, and
// bytes written as hex.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "hex.hpp"
#include "klov32.h"
#include "traffic.hpp"

namespace klov::monitor::testing {

using bytes = std::vector<std::uint8_t>;

inline bytes hex(const std::string &text) {
    tool::hex_parse parse = tool::parse_hex(text);
    if (parse.error) throw std::invalid_argument("bad hex in a test: " + text);
    return parse.bytes;
}

// The packet the library's builder makes.
inline bytes packet(int address, int type, int sequence, const std::string &payload = {}) {
    std::array<std::uint8_t, KLOV_PACKET_MAX> out{};
    const std::int32_t n =
        klov_make_packet(address, type, sequence, reinterpret_cast<const std::uint8_t *>(payload.data()),
                         static_cast<std::int32_t>(payload.size()), out.data(), static_cast<std::int32_t>(out.size()));
    if (n < 0) throw std::invalid_argument("the builder refused a test packet");
    return bytes(out.begin(), out.begin() + n);
}

inline bytes join(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every event of one run from one side followed by the end of the watch.
inline std::vector<event> decode_all(const bytes &input, std::size_t source = 0) {
    traffic_decoder d;
    std::vector<event> events = d.feed(0, source, input);
    std::vector<event> rest = d.finish();
    events.insert(events.end(), rest.begin(), rest.end());
    return events;
}

}  // namespace klov::monitor::testing
