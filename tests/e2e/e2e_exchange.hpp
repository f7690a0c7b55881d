// What the masters of the tests share (the end-to-end master, the bus
// master and the soak's master): their common options, the opening of their
// port, and one exchange: poll klov_get_response until it ends.
#pragma once

#include "e2e_common.hpp"

#include <klov32.h>
#include <tty32.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace klov::e2e {

// The options every master takes; each program sets its own defaults.
struct master_options {
    std::string device;
    long exchanges = 1000;
    std::uint64_t seed = 1;
    std::uint32_t timeout = 2000;
    std::int32_t retries = 2;
    long report_after = -1;  // reports "progress K" after the K-th exchange
    std::int32_t baud = kBaud;
    // Opens the port with TTY32_LINE_TIME: on a paced virtual line, a write
    // then takes the bytes' time on the wire, as on a UART.
    bool line_time = false;
};

// Takes the flag when it is one of the common options; false otherwise.
template <typename Value>
bool master_option(master_options &o, const std::string &flag, const Value &value) {
    if (flag == "--device") {
        o.device = value();
    } else if (flag == "--exchanges") {
        o.exchanges = std::stol(value());
    } else if (flag == "--seed") {
        o.seed = std::stoull(value());
    } else if (flag == "--timeout") {
        o.timeout = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (flag == "--retries") {
        o.retries = std::stoi(value());
    } else if (flag == "--report-after") {
        o.report_after = std::stol(value());
    } else if (flag == "--baud") {
        o.baud = static_cast<std::int32_t>(std::stol(value()));
    } else if (flag == "--line-time") {
        o.line_time = true;
    } else {
        return false;
    }
    return true;
}

// The master's port, or the end of the program.
inline std::int32_t open_master_port(const master_options &o) {
    const std::int32_t port = ttyOpenPortEx(o.device.c_str(), o.baud, "8N1", o.line_time ? TTY32_LINE_TIME : 0);
    if (port < 0) {
        fail("cannot open " + o.device + ": " + std::strerror(errno));
    }
    return port;
}

// Polls until the exchange ends: 1 with the answer, or -1. Between polls
// calls `between_polls` (when given), then waits up to wait_ms for a byte;
// the wait ends early when one arrives.
inline int finish_exchange(std::int32_t port, Bytes *answer, std::int32_t wait_ms,
                           const std::function<void()> &between_polls = {}) {
    std::array<std::uint8_t, 256> buffer{};
    for (;;) {
        std::int32_t length = -1;
        const int result = klov_get_response(port, buffer.data(), &length, static_cast<std::int32_t>(buffer.size()));
        if (result == 1) {
            answer->assign(buffer.begin(), buffer.begin() + length);
            return 1;
        }
        if (result == -1) {
            return -1;
        }
        if (between_polls) {
            between_polls();
        }
        ttyWaitInQue(port, wait_ms);
    }
}

}  // namespace klov::e2e
