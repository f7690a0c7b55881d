// A stress target on a real port: the library (libklov32 over tty32) reads a
// pseudo-terminal whose other side a thread fills with the input's bytes,
// repeated without end, either as fast as the terminal takes them or one
// every 30 ms. Every klov_get_response and klov_get_data call returns within
// CALL_BOUND, and a master exchange ends within its timeout plus the longest
// frame's time (and room for a loaded machine), whatever the stream holds.
//
// Input: the first byte picks the pace (bit 0) and the slave's address; the
// rest is the pattern (a single zero when empty).
#include <klov32.h>
#include <tty32.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "fuzz_common.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint32_t TIMEOUT_MS = 50;
// The longest frame's time on a line whose rate the library cannot see: a
// pseudo-terminal's writes return at once.
constexpr std::int64_t UNSEEN_RATE_FRAME_MS = 534;
// A call takes at most 1024 bytes: microseconds, but a sanitizer build on a
// machine shared with builds may be slow.
constexpr std::int64_t CALL_BOUND_MS = 500;
constexpr std::int64_t SLACK_MS = 1000;
constexpr auto TRICKLE = milliseconds(30);

std::int64_t ms_since(clock_type::time_point start) {
    return std::chrono::duration_cast<milliseconds>(clock_type::now() - start).count();
}

// One pseudo-terminal for the whole run, opened through tty32 at its
// terminal side.
struct terminal {
    int controller = -1;
    std::int32_t port = -1;

    terminal() {
        controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        KLOV_FUZZ_CHECK(controller >= 0 && grantpt(controller) == 0 && unlockpt(controller) == 0);
        port = ttyOpenPort(ptsname(controller), 115200);
        KLOV_FUZZ_CHECK(port >= 0);
        KLOV_FUZZ_CHECK(fcntl(controller, F_SETFL, fcntl(controller, F_GETFL) | O_NONBLOCK) == 0);
    }
};

terminal &line() {
    static terminal t;
    return t;
}

// Writes the pattern into the terminal without end until stopped, and
// drains what the library sends, so that its writes never stall.
class feeder {
public:
    feeder(int fd, std::vector<std::uint8_t> pattern, bool trickle)
        : fd_(fd), pattern_(std::move(pattern)), trickle_(trickle), thread_([this] { run(); }) {}
    ~feeder() {
        stop_ = true;
        thread_.join();
    }
    feeder(const feeder &) = delete;
    feeder &operator=(const feeder &) = delete;

private:
    void run() {
        std::vector<std::uint8_t> block;
        while (block.size() < 4096) block.insert(block.end(), pattern_.begin(), pattern_.end());
        std::size_t offset = 0;
        auto next_byte = clock_type::now();
        std::uint8_t sink[4096];
        while (!stop_) {
            pollfd fd{fd_, static_cast<short>(POLLIN | (trickle_ ? 0 : POLLOUT)), 0};
            poll(&fd, 1, trickle_ ? 5 : 10);
            if ((fd.revents & POLLIN) != 0) {
                (void)!read(fd_, sink, sizeof sink);
            }
            std::size_t count = 0;
            if (trickle_) {
                if (clock_type::now() < next_byte) continue;
                next_byte += TRICKLE;
                count = 1;
            } else if ((fd.revents & POLLOUT) != 0) {
                count = block.size() - offset;
            }
            if (count == 0) continue;
            const ssize_t n = write(fd_, block.data() + offset, count);
            if (n > 0) offset = (offset + static_cast<std::size_t>(n)) % block.size();
        }
    }

    int fd_;
    std::vector<std::uint8_t> pattern_;
    bool trickle_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    klov::fuzz::Input in(data, size);
    const std::uint8_t head = in.byte();
    const bool trickle = (head & 1) != 0;
    const std::int32_t address = head >> 1;
    std::vector<std::uint8_t> pattern(data + std::min<std::size_t>(size, 1), data + size);
    if (pattern.empty()) pattern.push_back(0);

    terminal &t = line();
    ttyFlushComm(t.port, 1);
    feeder stream(t.controller, pattern, trickle);

    // The master: one exchange without retransmission.
    const std::uint8_t hi[] = {'h', 'i'};
    KLOV_FUZZ_CHECK(klov_send_data(t.port, address, TIMEOUT_MS, 0, hi, 2) == 1);
    const auto began = clock_type::now();
    std::uint8_t buffer[KLOV_PACKET_MAX];
    std::int32_t length = 0;
    std::int32_t result = 0;
    while (result == 0) {
        const auto call = clock_type::now();
        result = klov_get_response(t.port, buffer, &length, KLOV_PACKET_MAX);
        KLOV_FUZZ_CHECK(ms_since(call) <= CALL_BOUND_MS);
        KLOV_FUZZ_CHECK(ms_since(began) <= TIMEOUT_MS + UNSEEN_RATE_FRAME_MS + SLACK_MS);
    }
    KLOV_FUZZ_CHECK(result == 1 || result == -1);
    KLOV_FUZZ_CHECK(result == -1 || (length >= 0 && length <= KLOV_RECEIVE_PAYLOAD_MAX));

    // The slave: a few polls, each of which returns at once.
    KLOV_FUZZ_CHECK(klov_slave_initialize(t.port, address) >= 0);
    for (int i = 0; i < 16; ++i) {
        const auto call = clock_type::now();
        const std::int32_t got = klov_get_data(t.port, buffer, &length, KLOV_PACKET_MAX);
        KLOV_FUZZ_CHECK(ms_since(call) <= CALL_BOUND_MS);
        KLOV_FUZZ_CHECK(got == 0 || (got == 1 && length >= 0 && length <= KLOV_RECEIVE_PAYLOAD_MAX));
    }
    return 0;
}
