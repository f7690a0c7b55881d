// Opening a serial port by name for the length of a command, and waiting on
// it. Every command that talks on a port takes the same options through
// add_port_options and opens the port through serial_port, so the messages
// for a device that cannot be opened or that goes away read the same
// everywhere.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace klov::tool {

struct port_settings {
    std::string device;
    int baud = 9600;
};

// --port (required) and --baud.
void add_port_options(CLI::App &sub, port_settings &settings);

class serial_port {
public:
    // Opens the device; throws usage_error naming the device and the reason
    // when that fails.
    explicit serial_port(const port_settings &settings);
    ~serial_port();
    serial_port(const serial_port &) = delete;
    serial_port &operator=(const serial_port &) = delete;

    std::int32_t id() const { return id_; }
    const std::string &device() const { return device_; }

    // Waits in the kernel until input is queued or timeout_ms has passed (a
    // signal ends the wait early) and returns the number of queued bytes.
    // Throws failure ("<device>: device lost (...)") when the device is
    // gone.
    std::int32_t wait_input(std::int32_t timeout_ms) const;

    // The failure to throw when a port call reported that the device is
    // gone; error is the errno it left.
    [[noreturn]] void throw_lost(int error) const;

private:
    std::int32_t id_;
    std::string device_;
};

}  // namespace klov::tool
