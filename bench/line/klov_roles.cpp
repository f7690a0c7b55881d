// klov32 as an application uses it: the slave polls klov_get_data after
// waiting on the port; the master sends, then waits for bytes and polls
// klov_get_response until the exchange ends. The master cycles through its
// addresses, so that one master serves several slaves on a bus.
#include <klov32.h>
#include <tty32.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "report.hpp"
#include "roles.hpp"

namespace klov::bench {

namespace {

// The line_time flag is set by the driver for paced lines only, so an unpaced pair opens its ports
// with flags 0.
std::int32_t open_port(const options &o) {
    const std::int32_t port = ttyOpenPortEx(o.device.c_str(), o.baud, "8N1", o.line_time ? TTY32_LINE_TIME : 0);
    if (port < 0) {
        fail("ttyOpenPortEx");
    }
    return port;
}

}  // namespace

// Runs until warmup + count requests have been delivered, so the driver must give it exactly the
// share its master will send.
int klov_slave(const options &o) {
    const std::int32_t port = open_port(o);
    in_library([&] { return klov_slave_initialize(port, o.addresses.front()); });
    // An answer of -1 means echo; it is clamped to 0 here because the echo branch replies from
    // buffer instead.
    const std::vector<std::uint8_t> answer = payload_bytes(std::max(o.answer, 0));
    // The driver starts the master only after reading this line, so it must follow the port's
    // opening and initialization.
    say("ready");
    std::array<std::uint8_t, KLOV_PACKET_MAX> buffer{};
    measure m;
    int delivered = 0;
    while (delivered < o.warmup + o.count) {
        if (delivered == o.warmup) {
            m.begin();
        }
        // The result is ignored: after a wait without data the poll below just doesn't return 1,
        // and the loop goes round again.
        ttyWaitInQue(port, static_cast<std::int32_t>(o.timeout_ms));
        std::int32_t length = 0;
        if (in_library([&] { return klov_get_data(port, buffer.data(), &length, KLOV_PACKET_MAX); }) == 1) {
            if (o.answer < 0) {
                in_library([&] { return klov_send_response(port, buffer.data(), length); });
            } else {
                in_library([&] { return klov_send_response(port, answer.data(), o.answer); });
            }
            ++delivered;
        }
    }
    m.end();
    m.print(o.count);
    say("done");
    // The driver closes a slave's input only once its master has exited, so the port stays open
    // until then.
    wait_for_driver();
    ttyClosePort(port);
    return 0;
}

int klov_master(const options &o) {
    const std::int32_t port = open_port(o);
    constexpr std::int32_t retries = 2;
    in_library([] { return klov_get_retries(1); });
    const std::vector<std::uint8_t> payload = payload_bytes(o.payload);
    const std::vector<std::uint8_t> expected = o.answer < 0 ? payload : payload_bytes(o.answer);
    std::array<std::uint8_t, KLOV_PACKET_MAX> reply{};
    measure m;
    int failures = 0;
    for (int i = 0; i < o.warmup + o.count; ++i) {
        if (i == o.warmup) {
            m.begin();
        }
        // With addresses 1, 2 and 7, i = 0, 1, 2, 3 gives 1, 2, 7, 1: a total divisible by 3 gives
        // every slave an equal share.
        const std::int32_t address = o.addresses[static_cast<std::size_t>(i) % o.addresses.size()];
        if (in_library(
                [&] { return klov_send_data(port, address, o.timeout_ms, retries, payload.data(), o.payload); }) != 1) {
            // A failed send uses up its turn, and no reply is awaited.
            ++failures;
            continue;
        }
        // The reply cannot be there yet: wait for its first bytes, then poll.
        for (;;) {
            ttyWaitInQue(port, static_cast<std::int32_t>(o.timeout_ms));
            std::int32_t length = 0;
            // 1 is a reply, a negative value ends the exchange as failed, and anything else means
            // wait again.
            const std::int32_t got =
                in_library([&] { return klov_get_response(port, reply.data(), &length, KLOV_PACKET_MAX); });
            if (got == 1) {
                // Comparing lengths first keeps memcmp to bytes this reply filled.
                if (length != static_cast<std::int32_t>(expected.size()) ||
                    std::memcmp(reply.data(), expected.data(), expected.size()) != 0) {
                    ++failures;
                }
                break;
            }
            if (got < 0) {
                ++failures;
                break;
            }
        }
    }
    m.end();
    m.print(o.count);
    // Failures include those of the warmup, unlike the measured figures.
    std::printf("failures %d\nretries %d\n", failures, static_cast<int>(klov_get_retries(0)));
    say("done");
    ttyClosePort(port);
    return 0;
}

}  // namespace klov::bench
