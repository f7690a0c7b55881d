// A tty32 port held open for the length of a command.
#pragma once

#include <cstdint>
#include <string>

namespace klov::tool {

class SerialPort {
public:
    // Opens device at baud; throws UsageError naming the device and the
    // reason when that fails.
    SerialPort(const std::string &device, int baud);
    ~SerialPort();
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    std::int32_t id() const { return id_; }

private:
    std::int32_t id_;
};

}  // namespace klov::tool
