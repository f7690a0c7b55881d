// Whether a device is a link of the tool's own virtual line (klov line,
// klov bus), and at which pace that line runs (posix/virtual_line.cpp; on
// Windows, which has no such lines, never).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace klov::tool {

struct virtual_line_pace {
    std::int64_t baud = 0;  // 0: unpaced
    int character_bits = 10;
};

// The pace of the live virtual line whose link device names, or nothing.
std::optional<virtual_line_pace> virtual_line_pace_of(const std::string &device);

}  // namespace klov::tool
