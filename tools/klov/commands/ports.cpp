// klov ports: the serial devices of this machine, as the system describes
// them (port_list.hpp).
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands.hpp"
#include "core/errors.hpp"
#include "core/output.hpp"
#include "port_list.hpp"

namespace klov::tool {

namespace {

namespace fs = std::filesystem;

// Lists the machine's serial ports, one line or JSON object each, and narrows the list to USB ids
// when asked. Parsing checks and normalises the ids into a shared options object and stores a
// closure in run; the listing happens when that closure is called. It then checks the root, takes
// the sorted ports from find_ports, drops those that fail the filter and prints the rest in the
// same order.
struct ports_options {
    // Where sys/ and dev/ are looked for; "/" on a running system, a
    // fixture directory in tests.
    std::string root = "/";
    bool json = false;
    // --usb VID:PID or VID: only the USB devices with these ids (lower case).
    std::optional<std::string> usb_vendor;
    // Set only together with usb_vendor, so a product is never matched without its vendor; empty
    // means that every product of the vendor passes.
    std::optional<std::string> usb_product;
};

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which a plain char can hold for non-ASCII bytes.
std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whether the device passes --usb.
bool wanted(const ports_options &options, const serial_device &port) {
    if (!options.usb_vendor) return true;
    // A port without a USB vendor id fails as soon as a filter is given. Only the device's id is
    // lowered here, since the option was lowered when it was parsed.
    if (!port.usb_vendor || lower(*port.usb_vendor) != *options.usb_vendor) return false;
    return !options.usb_product || (port.usb_product && lower(*port.usb_product) == *options.usb_product);
}

// An absent value becomes an explicit null, so the key stays in the object and a script can select
// on it.
nlohmann::json optional_json(const std::optional<std::string> &value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

int run_ports(const ports_options &options) {
    std::error_code error;
    // Checked up front because the Linux find_ports ignores directory errors: a mistyped root
    // would otherwise look like a machine without ports. The error code is empty when the path
    // exists but is no directory, hence the second message.
    if (!fs::is_directory(options.root, error)) {
        throw usage_error("--root: cannot read " + options.root + ": " +
                          (error ? error.message() : std::string("not a directory")));
    }
    std::vector<serial_device> ports = find_ports(options.root);
    std::erase_if(ports, [&options](const serial_device &port) { return !wanted(options, port); });
    for (const serial_device &port : ports) {
        const std::string &path = port.path;
        if (options.json) {
            nlohmann::json object = {
                {"path", path},
                {"driver", port.driver.empty() ? nlohmann::json(nullptr) : nlohmann::json(port.driver)},
                {"usb_vendor", optional_json(port.usb_vendor)},
                {"usb_product", optional_json(port.usb_product)},
                {"manufacturer", optional_json(port.manufacturer)},
                {"product", optional_json(port.product)},
                {"location", optional_json(port.location)},
                {"serial", optional_json(port.serial)},
                {"by_id", optional_json(port.by_id)},
                {"latency_timer_ms",
                 port.latency_timer_ms ? nlohmann::json(*port.latency_timer_ms) : nlohmann::json(nullptr)}};
            // Unlike the other keys, this one is left out when there is no value, not set to null.
            if (port.friendly_name) object["friendly_name"] = *port.friendly_name;
            say_json(object);
            continue;
        }
        std::string line = path + "  driver " + (port.driver.empty() ? "unknown" : port.driver);
        if (port.friendly_name) line += "  name \"" + *port.friendly_name + "\"";
        // On Linux find_ports sets both ids or neither, so testing the vendor covers the product
        // too.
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
    // An empty list is an answer, not a failure: exit 0 either way, and a
    // script tests the output (or --json, which then prints nothing).
    return EXIT_OK;
}

}  // namespace

void add_ports_command(CLI::App &app, command_run &run) {
    auto options = std::make_shared<ports_options>();
    auto *sub = app.add_subcommand("ports", "List the serial devices of this machine (from sysfs; on Windows the COM "
                                            "ports the device manager knows): path, driver, USB vendor:product, "
                                            "serial number, latency timer, /dev/serial/by-id name");
    sub->add_option("--root", options->root, "Look for sys/ and dev/ under this directory (for tests)")
        ->capture_default_str();
    sub->add_flag("--json", options->json, "One JSON object per device");
    sub->add_option_function<std::string>(
           "--usb",
           [options](const std::string &ids) {
               // Lowering first lets the prefix test also catch 0X: "0X0403:6001" becomes
               // "0x0403:6001", splits at the colon and gives vendor "0403" and product "6001".
               const std::string text = lower(ids);
               const std::size_t colon = text.find(':');
               // Each id also as engineers write hex elsewhere: 0x0403.
               const auto id_of = [](std::string id) { return id.starts_with("0x") ? id.substr(2) : id; };
               const std::string vendor = id_of(text.substr(0, colon));
               const std::string product = colon == std::string::npos ? std::string() : id_of(text.substr(colon + 1));
               const auto four_hex = [](const std::string &id) {
                   return id.size() == 4 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
               };
               // The product is checked whenever a colon was typed, so "0403:" is refused for its
               // empty product while "0403" alone passes.
               if (!four_hex(vendor) || (colon != std::string::npos && !four_hex(product))) {
                   throw CLI::ValidationError("--usb", "'" + ids +
                                                           "' is not VID:PID or VID, four hex digits each, "
                                                           "such as 0403:6001 or 0x0403");
               }
               options->usb_vendor = vendor;
               if (colon != std::string::npos) options->usb_product = product;
           },
           "Only the USB devices with this vendor and product id (VID:PID, such as 0403:6001, or VID alone)")
        ->type_name("VID:PID");
    sub->footer("Example: klov ports --usb 0403:6001\n"
                "         klov ports --json | jq -r 'select(.usb_vendor == \"0403\") | .path'");
    // The closure holds its own shared pointer, which keeps the options alive after this function
    // has returned.
    sub->callback([options, &run] { run = [options] { return run_ports(*options); }; });
}

}  // namespace klov::tool
