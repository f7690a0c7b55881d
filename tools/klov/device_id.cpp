/*
 * Reads the vendor, product and serial number out of a Windows device instance id by text search
 * alone, without asking the system. parse_device_id tells FTDI's form from the plain USB form by
 * the prefix, id_field takes the two codes from either, and each form has its own rule for cutting
 * out the serial number. A part that does not fit its form stays empty.
 */
#include "device_id.hpp"

#include <cctype>

namespace klov::tool {

namespace {

// prefix must be in upper case, since only text is folded.
bool starts_with_any_case(const std::string &text, const std::string &prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

std::string upper(std::string text) {
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Four hex digits after key ("VID_", "PID_"), lower case.
std::optional<std::string> id_field(const std::string &id, const std::string &key) {
    // The upper-case copy has the same length, so a position found in it holds in id too.
    const std::size_t at = upper(id).find(key);
    if (at == std::string::npos || at + key.size() + 4 > id.size()) return std::nullopt;
    std::string digits = id.substr(at + key.size(), 4);
    for (char &c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    return digits;
}

}  // namespace

usb_device_id parse_device_id(const std::string &id) {
    usb_device_id out;
    const bool ftdi = starts_with_any_case(id, "FTDIBUS\\");
    if (!ftdi && !starts_with_any_case(id, "USB\\VID_")) return out;
    out.usb = true;
    out.vendor = id_field(id, "VID_");
    out.product = id_field(id, "PID_");
    if (ftdi) {
        const std::size_t pid = upper(id).find("PID_");
        const std::size_t plus = pid == std::string::npos ? pid : id.find('+', pid);
        const std::size_t slash = plus == std::string::npos ? plus : id.find('\\', plus);
        // Leaves out the port letter before the backslash: +A50285BIA\0000 gives A50285BI. A
        // single character there would be the letter alone, so it gives no serial number.
        if (slash != std::string::npos && slash > plus + 2) out.serial = id.substr(plus + 1, slash - plus - 2);
        return out;
    }
    const std::size_t slash = id.rfind('\\');
    out.composite_interface = upper(id.substr(0, slash)).find("&MI_") != std::string::npos;
    const std::string last = id.substr(slash + 1);
    if (!out.composite_interface && !last.empty() && last.find('&') == std::string::npos) out.serial = last;
    return out;
}

}  // namespace klov::tool
