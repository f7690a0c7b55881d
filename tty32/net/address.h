// Names of network lines: "rfc2217://host:port" and "socket://host:port".
//
// The host is a name, an IPv4 address or an IPv6 address in brackets
// ("[::1]:4000"); the port is a decimal number from 1 to 65535. An optional
// "?connect_ms=N" (1 to 60000) sets how long the connect may take; without it
// the bound is CONNECT_MS_DEFAULT. Anything else is not a name of a network
// line: no port, an empty host, a port 0 or above 65535, signs, spaces or
// other options.
#ifndef TTY32_NET_ADDRESS_H
#define TTY32_NET_ADDRESS_H

#include "telnet.h"

#include <array>
#include <cstdint>

namespace tty32::net {

constexpr const char *SCHEME_RFC2217 = "rfc2217://";
constexpr const char *SCHEME_SOCKET = "socket://";

constexpr std::int32_t CONNECT_MS_DEFAULT = 3000;
constexpr std::int32_t CONNECT_MS_MAX = 60000;

// The longest host name that DNS allows, and its terminating zero.
constexpr std::size_t HOST_MAX = 253;

struct line_address {
    line_protocol protocol = line_protocol::raw;
    std::array<char, HOST_MAX + 1> host{};  // without the brackets of an IPv6 address
    std::uint16_t port = 0;
    std::int32_t connect_ms = CONNECT_MS_DEFAULT;
};

// True when name starts with one of the two schemes.
bool is_network_name(const char *name);

// Reads a full name into address. False for a name that is not well formed.
bool parse_line_address(const char *name, line_address &address);

}  // namespace tty32::net

#endif  // TTY32_NET_ADDRESS_H
