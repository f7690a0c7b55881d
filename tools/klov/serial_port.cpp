/*
 * Ties a tty32 port to an object's lifetime and turns a failed open into a UsageError.
 */
#include "serial_port.hpp"

#include <cerrno>
#include <cstring>

#include "tool_error.hpp"
#include "tty32.h"

namespace klov::tool {

SerialPort::SerialPort(const std::string &device, int baud) {
    // Cleared so that an error left by an earlier call is not reported as this one's cause.
    errno = 0;
    id_ = ttyOpenPort(device.c_str(), baud);
    if (id_ < 0) {
        const int error = errno;
        if (error == EINVAL) {
            throw UsageError("cannot open " + device + ": baud rate " + std::to_string(baud) + " is not supported");
        }
        throw UsageError("cannot open " + device + ": " + (error != 0 ? std::strerror(error) : "unknown error"));
    }
}

// Not run when the constructor throws, so a failed open is never closed.
SerialPort::~SerialPort() { ttyClosePort(id_); }

}  // namespace klov::tool
