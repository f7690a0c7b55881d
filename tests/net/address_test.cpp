// Names of network lines: what is one, and what each part becomes.
#include "address.h"

#include <gtest/gtest.h>

#include <string>

namespace tty32::net {
namespace {

// The host comes out without the brackets of an IPv6 literal but keeps a zone such as %eth0, and a
// port with leading zeros is still decimal: "00080" gives 80.
TEST(LineAddress, WellFormedNames) {
    struct Case {
        const char *name;
        line_protocol protocol;
        const char *host;
        std::uint16_t port;
        // CONNECT_MS_DEFAULT where the name has no connect_ms query; 60000 is the largest value
        // taken, as 60001 is refused below.
        std::int32_t connect_ms;
    };
    const Case cases[] = {
        {"rfc2217://127.0.0.1:3333", line_protocol::telnet, "127.0.0.1", 3333, CONNECT_MS_DEFAULT},
        {"socket://127.0.0.1:3334", line_protocol::raw, "127.0.0.1", 3334, CONNECT_MS_DEFAULT},
        {"rfc2217://gateway-7.plant.example:1", line_protocol::telnet, "gateway-7.plant.example", 1,
         CONNECT_MS_DEFAULT},
        {"socket://[::1]:65535", line_protocol::raw, "::1", 65535, CONNECT_MS_DEFAULT},
        {"rfc2217://[fe80::1%eth0]:4000", line_protocol::telnet, "fe80::1%eth0", 4000, CONNECT_MS_DEFAULT},
        {"rfc2217://localhost:4000?connect_ms=250", line_protocol::telnet, "localhost", 4000, 250},
        {"socket://localhost:00080?connect_ms=60000", line_protocol::raw, "localhost", 80, 60000},
    };
    for (const Case &c : cases) {
        // A fresh, zeroed address for each name, so that no field left by the previous case can
        // satisfy the checks.
        line_address address{};
        // A name that fails to parse ends the test here, since its fields would not be worth
        // comparing.
        ASSERT_TRUE(parse_line_address(c.name, address)) << c.name;
        EXPECT_TRUE(is_network_name(c.name)) << c.name;
        EXPECT_EQ(address.protocol, c.protocol) << c.name;
        EXPECT_STREQ(address.host.data(), c.host) << c.name;
        EXPECT_EQ(address.port, c.port) << c.name;
        EXPECT_EQ(address.connect_ms, c.connect_ms) << c.name;
    }
}

// Several names sit just outside a limit: ports 0 and 65536, connect_ms 0 and 60001. The
// twenty-digit port overflows even 64 bits, so it must not wrap round into the valid range.
// Schemes are matched in lower case only.
TEST(LineAddress, MalformedNamesAreRefused) {
    const std::string long_host(HOST_MAX + 1, 'a');
    // Must stay a named string, because the table below keeps a pointer into it.
    const std::string too_long = "socket://" + long_host + ":80";
    // Exactly HOST_MAX characters of host, which must parse; with one more in too_long, the pair
    // fixes the limit from both sides.
    const std::string longest = "socket://" + std::string(HOST_MAX, 'a') + ":80";
    const char *cases[] = {
        "rfc2217://host",
        "rfc2217://host:",
        "rfc2217://:3333",
        "rfc2217://host:0",
        "rfc2217://host:65536",
        "rfc2217://host:99999999999999999999",
        "rfc2217://host:-1",
        "rfc2217://host:+80",
        "rfc2217://host:80x",
        "rfc2217://host:80/",
        "rfc2217://ho st:80",
        "rfc2217://::1:80",
        "rfc2217://[::1:80",
        "rfc2217://[]:80",
        "rfc2217://host:80?connect_ms=0",
        "rfc2217://host:80?connect_ms=60001",
        "rfc2217://host:80?connect_ms=",
        "rfc2217://host:80?connect_ms=5s",
        "rfc2217://host:80?timeout=5",
        "rfc2217://host:80?",
        "RFC2217://host:80",
        "telnet://host:80",
        "/dev/ttyUSB0",
        "",
        too_long.c_str(),
    };
    for (const char *name : cases) {
        line_address address{};
        EXPECT_FALSE(parse_line_address(name, address)) << name;
    }
    line_address address{};
    EXPECT_FALSE(parse_line_address(nullptr, address));
    EXPECT_TRUE(parse_line_address(longest.c_str(), address));
}

TEST(LineAddress, OnlyTheTwoSchemesAreNetworkNames) {
    EXPECT_TRUE(is_network_name("rfc2217://host"));  // malformed, but for the network back end to refuse
    EXPECT_TRUE(is_network_name("socket://"));
    EXPECT_FALSE(is_network_name("/dev/ttyS0"));
    EXPECT_FALSE(is_network_name("COM3"));
    // One slash is not enough: the prefix has to match in full.
    EXPECT_FALSE(is_network_name("rfc2217:/host:1"));
    EXPECT_FALSE(is_network_name(nullptr));
}

}  // namespace
}  // namespace tty32::net
