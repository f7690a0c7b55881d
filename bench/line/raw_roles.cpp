// The reference: the same packet bytes as a klov32 exchange, moved with
// plain write, poll and read and no library; the packets are built once
// before the loop.
#include <klov32.h>

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "pty.hpp"
#include "report.hpp"
#include "roles.hpp"

namespace klov::bench {

namespace {

struct raw_packets {
    std::array<std::uint8_t, KLOV_PACKET_MAX> request{};
    std::array<std::uint8_t, KLOV_PACKET_MAX> reply{};
    std::size_t request_length = 0;
    std::size_t reply_length = 0;
};

// Master and slave build the same pair from the same options. That is how the slave knows how many
// request bytes to wait for, and how the master can compare the reply byte for byte, with no
// parsing in the timed loop.
raw_packets packets_of(const options &o) {
    const std::vector<std::uint8_t> payload = payload_bytes(o.payload);
    const std::vector<std::uint8_t> answer = o.answer < 0 ? payload : payload_bytes(o.answer);
    raw_packets p;
    const std::int32_t request =
        klov_make_packet(ADDRESS, TYPE_DATA, 1, payload.data(), o.payload, p.request.data(), KLOV_PACKET_MAX);
    const std::int32_t reply =
        klov_make_packet(ADDRESS, TYPE_RESPONSE, 1, answer.data(), static_cast<std::int32_t>(answer.size()),
                         p.reply.data(), KLOV_PACKET_MAX);
    // Checked while still signed: a negative result cast to size_t would become a huge length.
    if (request < 0 || reply < 0) {
        std::fprintf(stderr, "building the raw packets failed\n");
        std::exit(1);
    }
    p.request_length = static_cast<std::size_t>(request);
    p.reply_length = static_cast<std::size_t>(reply);
    return p;
}

// Returns only once count bytes are in data; a poll that times out or fails ends the process. The
// timeout starts afresh at each poll, so it bounds the gap between pieces, not the time for the
// whole packet.
void read_exactly(int fd, std::uint8_t *data, std::size_t count, std::uint32_t timeout_ms) {
    std::size_t got = 0;
    while (got < count) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(timeout_ms)) <= 0) {
            std::fprintf(stderr, "raw ping-pong: the reply did not come\n");
            std::exit(1);
        }
        const ssize_t n = read(fd, data + got, count - got);
        // EAGAIN only means that there is nothing to take just now, so the loop goes back to poll.
        if (n < 0 && errno != EAGAIN) {
            fail("read");
        }
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        }
    }
}

}  // namespace

int raw_slave(const options &o) {
    const raw_packets p = packets_of(o);
    const int fd = klov::line::open_raw(o.device);
    say("ready");
    std::array<std::uint8_t, KLOV_PACKET_MAX> buffer{};
    measure m;
    for (int i = 0; i < o.warmup + o.count; ++i) {
        if (i == o.warmup) {
            m.begin();
        }
        // The request is counted, not inspected: its length alone releases the reply, so the two
        // sides stay in step only while each sends exactly its packet.
        read_exactly(fd, buffer.data(), p.request_length, o.timeout_ms);
        klov::line::write_all(fd, std::span(p.reply.data(), p.reply_length));
    }
    m.end();
    m.print(o.count);
    say("done");
    wait_for_driver();
    close(fd);
    return 0;
}

int raw_master(const options &o) {
    const raw_packets p = packets_of(o);
    const int fd = klov::line::open_raw(o.device);
    std::array<std::uint8_t, KLOV_PACKET_MAX> buffer{};
    measure m;
    int failures = 0;
    for (int i = 0; i < o.warmup + o.count; ++i) {
        if (i == o.warmup) {
            m.begin();
        }
        klov::line::write_all(fd, std::span(p.request.data(), p.request_length));
        // The whole reply is taken before the next request goes out, so one exchange is under way
        // at a time and no rest of this reply shifts the next comparison.
        read_exactly(fd, buffer.data(), p.reply_length, o.timeout_ms);
        if (std::memcmp(buffer.data(), p.reply.data(), p.reply_length) != 0) {
            ++failures;
        }
    }
    m.end();
    m.print(o.count);
    std::printf("failures %d\nretries 0\n", failures);
    say("done");
    close(fd);
    return 0;
}

}  // namespace klov::bench
