// The serial ports of a Linux machine, from sysfs and /dev/serial/by-id.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "port_list.hpp"

namespace klov::tool {

namespace {

namespace fs = std::filesystem;

// The first line of a small sysfs file, without its line feed.
std::optional<std::string> first_line(const fs::path &file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

std::string link_name(const fs::path &link) {
    std::error_code error;
    const fs::path target = fs::read_symlink(link, error);
    return error ? std::string() : target.filename().string();
}

// The driver of a tty's hardware. Newer kernels put the serial core's own
// port and controller devices (bus serial-base) between the tty and the
// hardware; their drivers ("port", "ctrl") say nothing, so the walk goes up
// past them.
std::string hardware_driver(const fs::path &device) {
    std::error_code error;
    fs::path dir = fs::canonical(device, error);
    if (error) return link_name(device / "driver");
    for (int up = 0; up < 4 && dir.has_relative_path(); ++up, dir = dir.parent_path()) {
        const fs::path target = fs::read_symlink(dir / "driver", error);
        if (error) continue;
        if (target.string().find("/serial-base/") == std::string::npos) return target.filename().string();
    }
    return {};
}

// The USB device above a tty's device: the nearest directory upwards that
// has idVendor and idProduct. The directory below it is the interface the
// tty belongs to.
void add_usb(const fs::path &device, serial_device &port) {
    std::error_code error;
    fs::path dir = fs::canonical(device, error);
    if (error) return;
    fs::path below;
    for (int up = 0; up < 8 && dir.has_relative_path(); ++up, below = dir, dir = dir.parent_path()) {
        const auto vendor = first_line(dir / "idVendor");
        const auto product = first_line(dir / "idProduct");
        if (vendor && product) {
            port.usb_vendor = vendor;
            port.usb_product = product;
            port.serial = first_line(dir / "serial");
            port.manufacturer = first_line(dir / "manufacturer");
            port.product = first_line(dir / "product");
            const std::string interface = below.filename().string();
            port.location = interface.find(':') != std::string::npos ? interface : dir.filename().string();
            return;
        }
    }
}

}  // namespace

std::vector<serial_device> find_ports(const std::string &root_dir) {
    const fs::path root(root_dir);
    std::vector<serial_device> ports;
    std::error_code error;
    const fs::path class_dir = root / "sys/class/tty";
    for (const fs::directory_entry &entry : fs::directory_iterator(class_dir, error)) {
        const fs::path tty = entry.path();
        const fs::path device = tty / "device";
        // Virtual terminals, pseudo-terminals and consoles have no device.
        if (!fs::exists(device, error)) continue;
        serial_device port;
        port.path = "/dev/" + tty.filename().string();
        port.driver = hardware_driver(device);
        // The serial core registers ports that have no UART behind them
        // (the 8250 driver's spare ttyS ports); those report type 0.
        if (first_line(tty / "type") == std::optional<std::string>("0")) continue;
        add_usb(device, port);
        if (const auto latency = first_line(device / "latency_timer")) {
            try {
                port.latency_timer_ms = std::stoi(*latency);
            } catch (const std::exception &) {
                // Not a number: shown as unknown.
            }
        }
        ports.push_back(std::move(port));
    }
    for (const fs::directory_entry &entry : fs::directory_iterator(root / "dev/serial/by-id", error)) {
        const std::string target = link_name(entry.path());
        for (serial_device &port : ports) {
            if (port.path == "/dev/" + target) port.by_id = "/dev/serial/by-id/" + entry.path().filename().string();
        }
    }
    std::sort(ports.begin(), ports.end(),
              [](const serial_device &a, const serial_device &b) { return a.path < b.path; });
    return ports;
}

}  // namespace klov::tool
