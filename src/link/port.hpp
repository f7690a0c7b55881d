// The port of a line: a tty32 port, or a transport of the caller's given as
// a table of functions with the tty32 calls' meanings.
#pragma once

#include <klov32.h>

#include <cstdint>

#include "platform/platform.hpp"

namespace klov::link {

struct line_port {
    // With custom false, the tty32 port of that identifier; otherwise the
    // caller's table, each call given io.
    bool custom = false;
    std::int32_t tty = 0;
    klov_port_ops ops{};
    void *io = nullptr;
    // The handle a caller's transport gave (klov_line_set_handle), which
    // the line then waits on itself; NO_HANDLE for none.
    platform::os_handle handle = platform::NO_HANDLE;

    static constexpr line_port tty32(std::int32_t port) { return {false, port, {}, nullptr, platform::NO_HANDLE}; }
    static constexpr line_port transport(const klov_port_ops &ops, void *io) {
        return {true, 0, ops, io, platform::NO_HANDLE};
    }
};

}  // namespace klov::link
