/*
 * Splits a network line's name into protocol, host, port and connect bound in one pass from left
 * to right. The scheme picks the protocol, then a cursor moves over host, colon, port and optional
 * connect time; the first part that does not fit ends the parse with false. The helpers share no
 * state and work on pointers into the caller's zero-terminated string. Hosts are checked by
 * character set only, so "[::::]:1" parses.
 */
#include "address.h"

#include <cstring>

namespace tty32::net {
namespace {

const char *after_prefix(const char *name, const char *prefix) {
    const std::size_t length = std::strlen(prefix);
    return std::strncmp(name, prefix, length) == 0 ? name + length : nullptr;
}

// Reads decimal digits from *text up to a byte that is not one; false when
// there is none or the value passes max.
bool read_number(const char *&text, std::uint32_t max, std::uint32_t &value) {
    value = 0;
    const char *start = text;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + static_cast<std::uint32_t>(*text - '0');
        // Checking after each digit keeps the sum from wrapping: with max 65535 it reaches at most
        // 655359 before the return.
        if (value > max) {
            return false;
        }
        ++text;
    }
    return text != start;
}

bool host_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Hex digits, colons and dots, and a zone after '%' ("fe80::1%eth0").
bool ipv6_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '.' ||
           c == '%' || c == '_' || c == '-';
}

}  // namespace

bool is_network_name(const char *name) {
    return name != nullptr &&
           (after_prefix(name, SCHEME_RFC2217) != nullptr || after_prefix(name, SCHEME_SOCKET) != nullptr);
}

bool parse_line_address(const char *name, line_address &address) {
    // Clears earlier contents even when the parse fails; after false, the protocol or host may
    // already be filled in.
    address = line_address{};
    if (name == nullptr) {
        return false;
    }
    const char *text = after_prefix(name, SCHEME_RFC2217);
    address.protocol = line_protocol::telnet;
    if (text == nullptr) {
        text = after_prefix(name, SCHEME_SOCKET);
        address.protocol = line_protocol::raw;
    }
    if (text == nullptr) {
        return false;
    }
    const bool bracketed = *text == '[';
    if (bracketed) {
        ++text;
    }
    std::size_t length = 0;
    // Neither set contains the zero byte, so the scan cannot pass the end of the name.
    while (bracketed ? ipv6_byte(text[length]) : host_byte(text[length])) {
        ++length;
    }
    if (length == 0 || length > HOST_MAX) {
        return false;
    }
    std::memcpy(address.host.data(), text, length);
    address.host[length] = '\0';
    text += length;
    // The cursor moves past ']' only for a bracketed host, because && skips the increment
    // otherwise.
    if (bracketed && *text++ != ']') {
        return false;
    }
    if (*text++ != ':') {
        return false;
    }
    std::uint32_t port = 0;
    if (!read_number(text, 65535, port) || port == 0) {
        return false;
    }
    address.port = static_cast<std::uint16_t>(port);
    if (*text == '\0') {
        return true;
    }
    const char *option = after_prefix(text, "?connect_ms=");
    if (option == nullptr) {
        return false;
    }
    std::uint32_t connect_ms = 0;
    // Digits must run to the end: "500" gives 500, "500x" fails.
    if (!read_number(option, CONNECT_MS_MAX, connect_ms) || connect_ms == 0 || *option != '\0') {
        return false;
    }
    address.connect_ms = static_cast<std::int32_t>(connect_ms);
    return true;
}

}  // namespace tty32::net
