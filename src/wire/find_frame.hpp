// The frames of a run of wire bytes one at a time, for klov_find_frame.
#pragma once

#include <klov32.h>

#include <cstdint>

namespace klov::wire {

// Reads data[from, length) with a fresh reader and fills frame with the
// first frame that completes. Returns the offset behind the frame's DLE ETX,
// where the next search starts (the framing after a completed body is that
// of a receiver that has taken nothing, so a search from there continues
// the same run), or 0 when no frame completes.
std::int32_t find_frame(const std::uint8_t *data, std::int32_t length, std::int32_t from, klov_wire_frame &frame);

}  // namespace klov::wire
