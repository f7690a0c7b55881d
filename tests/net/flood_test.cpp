// A peer that never stops sending: a server on 127.0.0.1 writes a pattern
// as fast as the socket takes it, and the library reads it through tty32's
// "socket://" line. Every klov_get_response and klov_get_data call returns
// within a short bound, and the exchange ends at its timeout plus at most
// the longest frame's time; `klov master` ends as promptly and stops at
// SIGTERM. The flood itself ends after FLOOD_LIMIT, so that a call without
// a bound fails these tests instead of hanging them.
#include <klov32.h>
#include <tty32.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef KLOV_PROGRAM
#include "child.hpp"
#endif

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto FLOOD_LIMIT = std::chrono::seconds(8);
// A call takes at most 1024 bytes; far less than this even under a
// sanitizer on a loaded machine.
constexpr auto CALL_BOUND = milliseconds(150);
// The longest frame's time on a line whose rate the library cannot see (a
// network line): 512 characters at 9600 baud.
constexpr auto UNSEEN_RATE_FRAME = milliseconds(534);
constexpr std::uint32_t TIMEOUT_MS = 200;

std::int64_t ms_since(clock_type::time_point start) {
    return std::chrono::duration_cast<milliseconds>(clock_type::now() - start).count();
}

// Serves every connection to a port of 127.0.0.1 with the pattern, repeated
// for as long as the peer reads, until FLOOD_LIMIT has passed since the
// start or the server is destroyed. One connection at a time.
class flood_server {
public:
    explicit flood_server(std::vector<std::uint8_t> pattern) : block_(fill(pattern)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener_, 4) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
        }
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~flood_server() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    flood_server(const flood_server &) = delete;
    flood_server &operator=(const flood_server &) = delete;

    std::string url() const { return "socket://127.0.0.1:" + std::to_string(port_); }

private:
    // The pattern repeated to about 16 KiB, so that a write sends a lot.
    static std::vector<std::uint8_t> fill(const std::vector<std::uint8_t> &pattern) {
        std::vector<std::uint8_t> block;
        while (block.size() < 16384) block.insert(block.end(), pattern.begin(), pattern.end());
        return block;
    }

    void serve() {
        const auto end = clock_type::now() + FLOOD_LIMIT;
        int connection = -1;
        std::size_t offset = 0;
        while (!stop_ && clock_type::now() < end) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {connection, POLLOUT, 0}};
            if (poll(fds, connection >= 0 ? 2 : 1, 10) <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (accepted >= 0) {
                    if (connection >= 0) close(connection);
                    connection = accepted;
                    offset = 0;
                }
                continue;
            }
            if (connection < 0 || (fds[1].revents & (POLLERR | POLLHUP)) != 0) {
                if (connection >= 0) close(connection);
                connection = -1;
                continue;
            }
            const ssize_t sent = send(connection, block_.data() + offset, block_.size() - offset, MSG_NOSIGNAL);
            if (sent > 0) {
                offset = (offset + static_cast<std::size_t>(sent)) % block_.size();
            } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                close(connection);
                connection = -1;
            }
        }
        if (connection >= 0) close(connection);
    }

    std::vector<std::uint8_t> block_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::vector<std::uint8_t> repeated(std::size_t n, std::uint8_t byte) { return std::vector<std::uint8_t>(n, byte); }

std::vector<std::uint8_t> packet_start_and_letters() {
    // Built at its full size first: growing a two-byte vector makes GCC 12
    // at -O3 warn falsely about the copy of its first bytes.
    std::vector<std::uint8_t> bytes(1000, 0x41);
    bytes[0] = 0x10;
    bytes[1] = 0x02;
    return bytes;
}

std::vector<std::uint8_t> packet_for(std::int32_t address) {
    std::uint8_t out[KLOV_PACKET_MAX];
    const std::uint8_t payload[] = {0x78, 0x79};
    const std::int32_t n = klov_make_packet(address, TYPE_RESPONSE, 1, payload, 2, out, KLOV_PACKET_MAX);
    return std::vector<std::uint8_t>(out, out + (n > 0 ? n : 0));
}

struct flood_case {
    const char *name;
    std::vector<std::uint8_t> pattern;
    // Whether its bytes lie inside packets, which restart the response
    // timer up to the longest frame's time.
    bool packet_bytes;
};

std::vector<flood_case> flood_cases() {
    return {
        {"zeros, as from /dev/zero", repeated(4096, 0x00), false},
        {"a packet start and letters, over and over", packet_start_and_letters(), true},
        {"complete packets for address 7", packet_for(7), false},
    };
}

class Flood : public ::testing::Test {
protected:
    void TearDown() override {
        if (port_ >= 0) ttyClosePort(port_);
    }
    std::int32_t open(const flood_server &server) {
        port_ = ttyOpenPort(server.url().c_str(), 9600);
        return port_;
    }
    std::int32_t port_ = -1;
};

TEST_F(Flood, EveryMasterCallReturnsAtOnceAndTheExchangeEndsAtItsBound) {
    for (const flood_case &c : flood_cases()) {
        SCOPED_TRACE(c.name);
        flood_server server(c.pattern);
        ASSERT_GE(open(server), 0) << std::strerror(errno);
        // The flood fills the port before the exchange begins.
        ASSERT_GT(ttyWaitInQue(port_, 2000), 0);
        const std::uint8_t hi[] = {'h', 'i'};
        ASSERT_EQ(klov_send_data(port_, 1, TIMEOUT_MS, 0, hi, 2), 1);
        const auto began = clock_type::now();
        std::uint8_t answer[KLOV_PACKET_MAX];
        std::int32_t length = 0;
        std::int32_t result = 0;
        std::int64_t longest_call = 0;
        int calls = 0;
        while (result == 0 && clock_type::now() - began < FLOOD_LIMIT) {
            const auto call = clock_type::now();
            result = klov_get_response(port_, answer, &length, KLOV_PACKET_MAX);
            longest_call = std::max(longest_call, ms_since(call));
            ++calls;
        }
        const std::int64_t took = ms_since(began);
        EXPECT_EQ(result, -1);
        EXPECT_LE(longest_call, CALL_BOUND.count()) << "after " << calls << " calls";
        EXPECT_GE(took, static_cast<std::int64_t>(TIMEOUT_MS));
        const milliseconds bound = milliseconds(TIMEOUT_MS) + (c.packet_bytes ? UNSEEN_RATE_FRAME : milliseconds(0));
        EXPECT_LE(took, (bound + CALL_BOUND).count());
        ttyClosePort(port_);
        port_ = -1;
    }
}

TEST_F(Flood, EverySlaveCallReturnsAtOnce) {
    for (const flood_case &c : flood_cases()) {
        SCOPED_TRACE(c.name);
        flood_server server(c.pattern);
        ASSERT_GE(open(server), 0) << std::strerror(errno);
        ASSERT_GT(ttyWaitInQue(port_, 2000), 0);
        ASSERT_GE(klov_slave_initialize(port_, 1), 0);
        std::uint8_t data[KLOV_PACKET_MAX];
        std::int32_t length = -1;
        std::int64_t longest_call = 0;
        for (int i = 0; i < 64; ++i) {
            const auto call = clock_type::now();
            EXPECT_EQ(klov_get_data(port_, data, &length, KLOV_PACKET_MAX), 0);
            longest_call = std::max(longest_call, ms_since(call));
        }
        EXPECT_LE(longest_call, CALL_BOUND.count());
        EXPECT_GT(ttyWaitInQue(port_, 2000), 0) << "the flood still came";
        ttyClosePort(port_);
        port_ = -1;
    }
}

#ifdef KLOV_PROGRAM

using klov::proc::child;
using klov::proc::spawn_options;

std::vector<std::string> master_args(const flood_server &server, std::int32_t retries) {
    return {"master",     "--port",
            server.url(), "--address",
            "1",          "--no-reset",
            "--timeout",  std::to_string(TIMEOUT_MS),
            "--retries",  std::to_string(retries),
            "--text",     "hi",
            "-q"};
}

TEST(FloodTool, KlovMasterFailsTheExchangeAtItsBound) {
    for (const flood_case &c : flood_cases()) {
        SCOPED_TRACE(c.name);
        flood_server server(c.pattern);
        const std::vector<std::string> args = master_args(server, 0);
        spawn_options options;
        options.pipe_input = false;
        const auto began = clock_type::now();
        child master(KLOV_PROGRAM, args, options);
        const auto code = master.wait(std::chrono::duration_cast<milliseconds>(FLOOD_LIMIT) + milliseconds(5000));
        ASSERT_TRUE(code.has_value()) << "klov master still runs";
        EXPECT_EQ(*code, 1) << "no answer: the exchange failed";
        // The connect, the timeout and the longest frame's time, with room
        // for starting a process on a loaded machine.
        EXPECT_LE(ms_since(began), 3000);
    }
}

TEST(FloodTool, KlovMasterStopsAtSigtermWhileTheFloodGoesOn) {
    flood_server server(packet_start_and_letters());
    const std::vector<std::string> args = master_args(server, 1000);
    spawn_options options;
    options.pipe_input = false;
    child master(KLOV_PROGRAM, args, options);
    // Let it connect and spend some of its retransmissions under the flood.
    EXPECT_FALSE(master.wait(milliseconds(1500)).has_value()) << "it ended before the signal";
    const auto signalled = clock_type::now();
    ASSERT_TRUE(master.signal(SIGTERM));
    const auto code = master.wait(std::chrono::duration_cast<milliseconds>(FLOOD_LIMIT));
    ASSERT_TRUE(code.has_value()) << "klov master ignored SIGTERM";
    EXPECT_EQ(*code, 143);
    // 100 ms is the promise; the rest is room for a loaded machine.
    EXPECT_LE(ms_since(signalled), 600);
}

#endif

}  // namespace
