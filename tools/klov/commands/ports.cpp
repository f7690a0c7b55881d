// klov ports: the serial devices of this machine, as sysfs describes them.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands.hpp"
#include "core/errors.hpp"
#include "core/output.hpp"

namespace klov::tool {

namespace {

namespace fs = std::filesystem;

struct ports_options {
    // Where sys/ and dev/ are looked for; "/" on a running system, a
    // fixture directory in tests.
    std::string root = "/";
    bool json = false;
    // --usb VID:PID or VID: only the USB devices with these ids (lower case).
    std::optional<std::string> usb_vendor;
    std::optional<std::string> usb_product;
};

struct serial_device {
    std::string name;  // ttyUSB0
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

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whether the device passes --usb.
bool wanted(const ports_options &options, const serial_device &port) {
    if (!options.usb_vendor) return true;
    if (!port.usb_vendor || lower(*port.usb_vendor) != *options.usb_vendor) return false;
    return !options.usb_product || (port.usb_product && lower(*port.usb_product) == *options.usb_product);
}

std::vector<serial_device> find_ports(const fs::path &root) {
    std::vector<serial_device> ports;
    std::error_code error;
    const fs::path class_dir = root / "sys/class/tty";
    for (const fs::directory_entry &entry : fs::directory_iterator(class_dir, error)) {
        const fs::path tty = entry.path();
        const fs::path device = tty / "device";
        // Virtual terminals, pseudo-terminals and consoles have no device.
        if (!fs::exists(device, error)) continue;
        serial_device port;
        port.name = tty.filename().string();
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
            if (port.name == target) port.by_id = "/dev/serial/by-id/" + entry.path().filename().string();
        }
    }
    std::sort(ports.begin(), ports.end(),
              [](const serial_device &a, const serial_device &b) { return a.name < b.name; });
    return ports;
}

nlohmann::json optional_json(const std::optional<std::string> &value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

int run_ports(const ports_options &options) {
    std::error_code error;
    if (!fs::is_directory(options.root, error)) {
        throw usage_error("--root: cannot read " + options.root + ": " +
                          (error ? error.message() : std::string("not a directory")));
    }
    std::vector<serial_device> ports = find_ports(options.root);
    std::erase_if(ports, [&options](const serial_device &port) { return !wanted(options, port); });
    for (const serial_device &port : ports) {
        const std::string path = "/dev/" + port.name;
        if (options.json) {
            say_json({{"path", path},
                      {"driver", port.driver.empty() ? nlohmann::json(nullptr) : nlohmann::json(port.driver)},
                      {"usb_vendor", optional_json(port.usb_vendor)},
                      {"usb_product", optional_json(port.usb_product)},
                      {"manufacturer", optional_json(port.manufacturer)},
                      {"product", optional_json(port.product)},
                      {"location", optional_json(port.location)},
                      {"serial", optional_json(port.serial)},
                      {"by_id", optional_json(port.by_id)},
                      {"latency_timer_ms",
                       port.latency_timer_ms ? nlohmann::json(*port.latency_timer_ms) : nlohmann::json(nullptr)}});
            continue;
        }
        std::string line = path + "  driver " + (port.driver.empty() ? "unknown" : port.driver);
        if (port.usb_vendor) line += "  usb " + *port.usb_vendor + ":" + *port.usb_product;
        if (port.manufacturer) line += "  manufacturer \"" + *port.manufacturer + "\"";
        if (port.product) line += "  product \"" + *port.product + "\"";
        if (port.location) line += "  location " + *port.location;
        if (port.serial) line += "  serial " + *port.serial;
        if (port.latency_timer_ms) line += "  latency_timer " + std::to_string(*port.latency_timer_ms) + " ms";
        if (port.by_id) line += "  " + *port.by_id;
        say(line);
    }
    if (ports.empty() && !options.json) {
        say(options.usb_vendor ? "no serial ports found with USB id " + *options.usb_vendor +
                                     (options.usb_product ? ":" + *options.usb_product : std::string())
                               : "no serial ports found");
    }
    return EXIT_OK;
}

}  // namespace

void add_ports_command(CLI::App &app, command_run &run) {
    auto options = std::make_shared<ports_options>();
    auto *sub = app.add_subcommand("ports", "List the serial devices of this machine (from sysfs): path, driver, USB "
                                            "vendor:product, serial number, latency timer, /dev/serial/by-id name");
    sub->add_option("--root", options->root, "Look for sys/ and dev/ under this directory (for tests)")
        ->capture_default_str();
    sub->add_flag("--json", options->json, "One JSON object per device");
    sub->add_option_function<std::string>(
           "--usb",
           [options](const std::string &ids) {
               const std::string text = lower(ids);
               const std::size_t colon = text.find(':');
               const std::string vendor = text.substr(0, colon);
               const std::string product = colon == std::string::npos ? std::string() : text.substr(colon + 1);
               const auto four_hex = [](const std::string &id) {
                   return id.size() == 4 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
               };
               if (!four_hex(vendor) || (colon != std::string::npos && !four_hex(product))) {
                   throw CLI::ValidationError("--usb", "'" + ids +
                                                           "' is not VID:PID or VID, four hex digits each, "
                                                           "such as 0403:6001");
               }
               options->usb_vendor = vendor;
               if (colon != std::string::npos) options->usb_product = product;
           },
           "Only the USB devices with this vendor and product id (VID:PID, such as 0403:6001, or VID alone)")
        ->type_name("VID:PID");
    sub->footer("Example: klov ports --usb 0403:6001\n"
                "         klov ports --json | jq -r 'select(.usb_vendor == \"0403\") | .path'");
    sub->callback([options, &run] { run = [options] { return run_ports(*options); }; });
}

}  // namespace klov::tool
