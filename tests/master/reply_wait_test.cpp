// How long the master waits for a reply when bytes keep arriving: stray
// bytes outside a packet never extend the wait, while a long reply at a slow
// rate is taken even when it needs far longer on the wire than the timeout.
// The line is simulated in microseconds; the master polls once a
// millisecond, as the README's loop does.
#include <klov32.h>

#include <cstdint>
#include <vector>

#include "master/packet_helpers.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

constexpr std::int32_t PORT = 6;

// Bytes that reach the port at given times, fed in as the clock passes them.
struct timed_line {
    struct arrival {
        std::uint64_t at_us;
        std::uint8_t byte;
    };
    std::vector<arrival> arrivals;
    std::size_t next = 0;

    void deliver_until(FakePort &port, std::uint64_t now_us) {
        while (next < arrivals.size() && arrivals[next].at_us <= now_us)
            port.receive_queue.push_back(arrivals[next++].byte);
    }
};

class ReplyWait : public LibraryTest {
protected:
    // Polls once per simulated millisecond until the exchange ends or
    // limit_ms pass. The result, with the time it took in ended_ms.
    std::int32_t poll_until_done(timed_line &line, std::uint32_t limit_ms) {
        std::uint8_t buffer[KLOV_PACKET_MAX];
        for (std::uint32_t ms = 0; ms <= limit_ms; ++ms) {
            clock.now = ms;
            line.deliver_until(port, static_cast<std::uint64_t>(ms) * 1000u);
            const std::int32_t result = klov_get_response(PORT, buffer, &length, KLOV_PACKET_MAX);
            if (result != 0) {
                ended_ms = ms;
                return result;
            }
        }
        ended_ms = limit_ms;
        return 0;
    }
    std::int32_t length = -1;
    std::uint32_t ended_ms = 0;
};

TEST_F(ReplyWait, AStrayByteEvery20MsDoesNotHoldTheWaitOpen) {
    // A floating line or a babbling device: one byte every 20 ms that is
    // never part of a packet, for far longer than any exchange may take.
    constexpr std::uint32_t TIMEOUT_MS = 200;
    constexpr std::int32_t RETRIES = 2;
    timed_line line;
    for (std::uint64_t t = 10; t < 60'000; t += 20) line.arrivals.push_back({t * 1000u, 0x55});
    ASSERT_EQ(klov_send_data(PORT, 5, TIMEOUT_MS, RETRIES, nullptr, 0), 1);

    EXPECT_EQ(poll_until_done(line, 60'000), -1);
    EXPECT_LE(ended_ms, 2u * (RETRIES + 1) * TIMEOUT_MS);
    EXPECT_GT(ended_ms, static_cast<std::uint32_t>(RETRIES + 1) * TIMEOUT_MS);
    EXPECT_EQ(port.writes().size(), static_cast<std::size_t>(RETRIES + 1));
}

TEST_F(ReplyWait, ALongReplyAt9600BaudIsTakenWithATimeoutShorterThanItsTimeOnTheWire) {
    // A 253-byte answer to a short request, 1.04 ms a byte (10 bits at 9600
    // baud), starting 2 ms after the request: about 270 ms on the wire
    // against a timeout of 100 ms. Its bytes restart the timer as they come.
    // The DLE case is nearly the longest packet on the wire (504 bytes, 525
    // ms): more bytes than KLOV_PACKET_MAX may not restart the timer, and
    // they need not.
    struct Case {
        const char *name;
        std::size_t size;
        std::uint8_t fill;
    };
    for (const Case &c : {Case{"253 plain bytes", KLOV_RECEIVE_PAYLOAD_MAX, 0x41},
                          Case{"250 DLE bytes, twice as long on the wire", 250, 0x10}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        const Bytes payload(c.size, c.fill);
        timed_line line;
        port.on_write = [&](const Bytes &) {
            const Bytes reply = packet(5, TYPE_RESPONSE, 1, payload);
            const std::uint64_t start_us = static_cast<std::uint64_t>(clock.now) * 1000u + 2000u;
            for (std::size_t i = 0; i < reply.size(); ++i) line.arrivals.push_back({start_us + 1042u * i, reply[i]});
        };
        ASSERT_EQ(klov_send_data(PORT, 5, 100, 2, nullptr, 0), 1);
        ASSERT_GT(line.arrivals.size(), 250u);
        const std::uint32_t on_the_wire_ms = static_cast<std::uint32_t>(line.arrivals.back().at_us / 1000u);
        ASSERT_GT(on_the_wire_ms, 250u);

        EXPECT_EQ(poll_until_done(line, 10'000), 1);
        EXPECT_EQ(length, static_cast<std::int32_t>(c.size));
        EXPECT_LE(ended_ms, on_the_wire_ms + 1) << "taken at the first poll after its last byte";
        EXPECT_EQ(port.writes().size(), 1u) << "no retransmission cut the reply";
        EXPECT_EQ(klov_get_retries(0), 0);
    }
}

}  // namespace
}  // namespace klov::testing
