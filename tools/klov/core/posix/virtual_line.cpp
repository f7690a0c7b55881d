/*
 * Turns the pace that pace_of_link finds for a device name into the core's own type, or nothing.
 */
#include "core/virtual_line.hpp"

#include "links.hpp"

namespace klov::tool {

std::optional<virtual_line_pace> virtual_line_pace_of(const std::string &device) {
    const auto pace = klov::line::pace_of_link(device);
    if (!pace) return std::nullopt;
    return virtual_line_pace{pace->baud, pace->character_bits};
}

}  // namespace klov::tool
