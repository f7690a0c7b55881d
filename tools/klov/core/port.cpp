#include "port.hpp"

#include <cerrno>

#include "errors.hpp"
#include "options.hpp"
#include "tty32.h"

namespace klov::tool {

void add_port_options(CLI::App &sub, port_settings &settings) {
    sub.add_option("--port", settings.device, "Serial device")->required();
    sub.add_option("--baud", settings.baud, "Baud rate")->capture_default_str()->check(whole_number(1, INT_OPTION_MAX));
}

serial_port::serial_port(const port_settings &settings) : device_(settings.device) {
    errno = 0;
    id_ = ttyOpenPort(device_.c_str(), settings.baud);
    if (id_ < 0) {
        const int error = errno;
        if (error == EINVAL) {
            throw usage_error("cannot open " + device_ + ": baud rate " + std::to_string(settings.baud) +
                              " is not supported");
        }
        throw usage_error("cannot open " + device_ + ": " + error_text(error));
    }
}

serial_port::~serial_port() { ttyClosePort(id_); }

std::int32_t serial_port::wait_input(std::int32_t timeout_ms) const {
    errno = 0;
    const std::int32_t queued = ttyWaitInQue(id_, timeout_ms);
    if (queued < 0) throw_lost(errno);
    return queued;
}

void serial_port::throw_lost(int error) const {
    throw failure(device_ + ": device lost (" + error_text(error != 0 ? error : EIO) + ")");
}

}  // namespace klov::tool
