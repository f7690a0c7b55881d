/*
 * Owns a library line, either on a fixed port id or on an id looked up at each call. In the second
 * case the library calls back through REPLACEABLE_PORT, whose functions read the caller's integer
 * and pass it to tty32, so changing that integer moves the line to another port without rebuilding
 * it.
 */
#include "line.hpp"

#include <cerrno>
#include <new>

#include "tty32.h"

namespace klov::tool {

namespace {

// The transport of a line whose port may be replaced: tty32's calls on the
// port named at the time of the call.
std::int32_t port_of(void *io) { return *static_cast<const std::int32_t *>(io); }

std::int32_t KLOV32_CALL available(void *io) { return ttyComStatInQue(port_of(io)); }
std::int32_t KLOV32_CALL read_byte(void *io, std::int32_t *cell) { return ttyReadCommByte(port_of(io), cell); }
std::int32_t KLOV32_CALL write(void *io, const std::uint8_t *data, std::int32_t count) {
    return ttyWriteCommBlock(port_of(io), data, count);
}
std::int32_t KLOV32_CALL flush(void *io, std::int32_t queue) { return ttyFlushComm(port_of(io), queue); }
std::int32_t KLOV32_CALL wait(void *io, std::int32_t timeout_ms) { return ttyWaitInQue(port_of(io), timeout_ms); }

constexpr klov_port_ops REPLACEABLE_PORT = {available, read_byte, write, flush, wait};

// Turns a null line into an exception, so a constructed library_line always holds a line to free.
klov_line *made(klov_line *line) {
    if (!line) throw std::bad_alloc();
    return line;
}

}  // namespace

library_line::library_line(const serial_port &port) : line_(made(klov_line_new(port.id()))) {}

// The const_cast only satisfies the void pointer parameter; the callbacks read the integer and
// never write it.
library_line::library_line(const std::int32_t *port)
    : line_(made(klov_line_new_custom(&REPLACEABLE_PORT, const_cast<std::int32_t *>(port)))) {}

library_line::~library_line() { klov_line_free(line_); }

std::int32_t library_line::wait(const serial_port &port, std::int32_t max_ms) const {
    return port.parked([this, max_ms] { return klov_line_wait(line_, max_ms); });
}

void library_line::check_device(const serial_port &port) const {
    // Other line errors pass without a throw and are left to the caller.
    if (klov_line_error(line_) == KLOV_ERR_DEVICE_LOST) port.throw_lost(errno);
}

}  // namespace klov::tool
