// Which way bytes went, seen from the program that sent or received them:
// tty32's TTY32_SENT and TTY32_RECEIVED, the traffic log's Tx and Rx, a
// trace's "tx" and "rx". The one such word of the tool's own; a line's
// sides and a capture's directions are the line's (a to b, port N).
#pragma once

#include <cstdint>

namespace klov::tool {

enum class traffic_way : std::uint8_t { sent, received };

}  // namespace klov::tool
