// How long the master waits for a reply when bytes keep arriving: stray
// bytes outside a packet never extend the wait, while a long reply at a slow
// rate is taken even when it needs far longer on the wire than the timeout.
// The line is simulated in microseconds; the master polls once a
// millisecond, as the README's loop does.
#include <klov32.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "link/timer.hpp"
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
    // Polls once per simulated millisecond, from the clock's present time,
    // until the exchange ends or the clock passes limit_ms. The result, with
    // the time it ended in ended_ms.
    std::int32_t poll_until_done(timed_line &line, std::uint32_t limit_ms) {
        std::uint8_t buffer[KLOV_PACKET_MAX];
        // A write that takes time moves the clock on; polling goes on from there.
        for (std::uint32_t ms = clock.now; ms <= limit_ms; ms = std::max(ms + 1, clock.now)) {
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

TEST_F(ReplyWait, ATrickledPacketIsCutAtTheTimeoutPlusTheLongestFramesTime) {
    // DLE STX, then one byte every 150 ms: each byte comes within the
    // timeout of the last, but the packet would need 512 x 150 ms. Every
    // transmission's wait ends timeout + frame time after it was sent: the
    // unseen rate's frame time when the write returns at once, the frame
    // time the write shows otherwise (8 bytes in 34 ms: 2400 baud).
    constexpr std::uint32_t TIMEOUT_MS = 500;
    struct Case {
        const char *name;
        std::uint32_t write_takes_ms;
        std::uint32_t frame_ms;
    };
    for (const Case &c : {Case{"a write that shows no rate", 0, link::UNSEEN_RATE_FRAME_MS},
                          Case{"a write at 2400 baud", 34, 35u * 64u}}) {
        for (const std::int32_t retries : {0, 2}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(retries);
            SetUp();
            timed_line line;
            std::vector<std::uint32_t> sent_at;
            port.on_write = [&](const Bytes &) {
                clock.now += c.write_takes_ms;
                sent_at.push_back(clock.now);
                const std::uint64_t start_us = static_cast<std::uint64_t>(clock.now) * 1000u + 2000u;
                line.arrivals.push_back({start_us, 0x10});
                line.arrivals.push_back({start_us, 0x02});
                for (std::uint64_t i = 1; i < 512; ++i) line.arrivals.push_back({start_us + i * 150'000u, 0x41});
            };
            ASSERT_EQ(klov_send_data(PORT, 5, TIMEOUT_MS, retries, nullptr, 0), 1);
            // The transmit flush empties the queue at each retransmission;
            // the fake line goes on with the arrivals of every transmission.
            EXPECT_EQ(poll_until_done(line, 600'000), -1);
            ASSERT_EQ(sent_at.size(), static_cast<std::size_t>(retries + 1));
            for (std::size_t i = 1; i < sent_at.size(); ++i) {
                EXPECT_EQ(sent_at[i] - c.write_takes_ms - sent_at[i - 1], TIMEOUT_MS + c.frame_ms + 1);
            }
            EXPECT_EQ(ended_ms - sent_at.back(), TIMEOUT_MS + c.frame_ms + 1);
        }
    }
}

TEST_F(ReplyWait, ALongReplyAt2400BaudIsTakenWhenTheWriteShowsTheRate) {
    // The 504-byte reply of 250 DLE bytes, 4.17 ms a byte: 2100 ms on the
    // wire against a timeout of 100 ms, on a port whose write waits until
    // the request has left (8 bytes, 34 ms). The same reply on a port whose
    // write shows no rate is cut at the timeout plus the unseen rate's frame
    // time, and a retransmission follows.
    struct Case {
        const char *name;
        std::uint32_t write_takes_ms;
        std::int32_t result;
    };
    for (const Case &c : {Case{"the write shows 2400 baud", 34, 1}, Case{"the write shows no rate", 0, -1}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        const Bytes payload(250, 0x10);
        timed_line line;
        std::uint32_t sent_ms = 0;
        port.on_write = [&](const Bytes &) {
            clock.now += c.write_takes_ms;
            sent_ms = clock.now;
            if (port.writes().size() > 1) return;
            const Bytes reply = packet(5, TYPE_RESPONSE, 1, payload);
            const std::uint64_t start_us = static_cast<std::uint64_t>(clock.now) * 1000u + 2000u;
            for (std::size_t i = 0; i < reply.size(); ++i) line.arrivals.push_back({start_us + 4167u * i, reply[i]});
        };
        ASSERT_EQ(klov_send_data(PORT, 5, 100, 0, nullptr, 0), 1);
        const std::uint32_t last_byte_ms = static_cast<std::uint32_t>(line.arrivals.back().at_us / 1000u);
        EXPECT_EQ(poll_until_done(line, 10'000), c.result);
        if (c.result == 1) {
            EXPECT_EQ(length, 250);
            EXPECT_LE(ended_ms, last_byte_ms + 1) << "taken at the first poll after its last byte";
        } else {
            EXPECT_EQ(ended_ms - sent_ms, 100u + link::UNSEEN_RATE_FRAME_MS + 1u);
            EXPECT_LT(ended_ms, last_byte_ms);
        }
        EXPECT_EQ(port.writes().size(), 1u);
    }
}

}  // namespace
}  // namespace klov::testing
