// The library's line context over a port the command opened: master and
// slave run through the per-line functions (klov_line_*), so that the
// library tells what it decided (events, reasons) and waits in the kernel
// with its own response timer.
#pragma once

#include <cstdint>

#include "klov32.h"
#include "port.hpp"

namespace klov::tool {

class library_line {
public:
    // A line on the open port.
    explicit library_line(const serial_port &port);
    // A line on whichever port *port names when the library calls it, so
    // that a port opened again after a loss serves on with the same line
    // (the slave's address and stored answer). port must outlive the line.
    explicit library_line(const std::int32_t *port);
    ~library_line();
    library_line(const library_line &) = delete;
    library_line &operator=(const library_line &) = delete;

    klov_line *get() const { return line_; }
    operator klov_line *() const { return line_; }

    // The line's wait (klov_line_wait): in the kernel until bytes come, the
    // response timer of a pending exchange runs out, or max_ms pass. A
    // parked wait: a stop request during it ends a command that has a
    // stop_finisher. Throws failure naming the device when it is lost.
    std::int32_t wait(const serial_port &port, std::int32_t max_ms) const;

    // Throws failure naming the device when the last call on the line
    // failed because the device is lost.
    void check_device(const serial_port &port) const;

private:
    klov_line *line_ = nullptr;
};

}  // namespace klov::tool
