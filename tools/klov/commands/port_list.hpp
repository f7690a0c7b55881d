// The serial ports of this machine as the operating system describes them:
// sysfs on Linux (posix/port_list.cpp), the device manager's records on
// Windows (windows/port_list.cpp). klov ports prints them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace klov::tool {

struct serial_device {
    // What a program opens: /dev/ttyUSB0, COM3.
    std::string path;
    // The name the device manager shows (Windows only): "USB Serial Port
    // (COM3)".
    std::optional<std::string> friendly_name;
    std::string driver;
    std::optional<std::string> usb_vendor;
    std::optional<std::string> usb_product;
    // The USB device's own strings, and where it sits: the interface's
    // name in sysfs, bus-port path and configuration.interface ("1-2:1.0",
    // "1-3.2:1.0" behind a hub), as pyserial and lsusb -t name it.
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> location;
    std::optional<std::string> serial;
    std::optional<std::string> by_id;
    std::optional<int> latency_timer_ms;
};

// Every serial port, sorted by path. root is where sys/ and dev/ are looked
// for on Linux ("/" on a running system, a fixture directory in tests);
// Windows has no such tree and takes no other root than "/".
std::vector<serial_device> find_ports(const std::string &root);

}  // namespace klov::tool
