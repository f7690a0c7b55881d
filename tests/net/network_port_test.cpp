// tty32's network ports through the public interface, against a small
// telnet COM-port server (or a raw TCP peer) on 127.0.0.1 played by a thread
// of the test: the opening negotiation and line settings, 0xFF doubling both
// ways, purges, faults of the open, and a connection that drops.
#include <tty32.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;
using clock_type = std::chrono::steady_clock;

constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253;
constexpr auto LIMIT = std::chrono::seconds(10);

enum class server_kind {
    confirming,  // agrees to the COM-port option and confirms every command
    silent,      // accepts the connection and never sends a byte by itself
    raw,         // a plain TCP peer
};

// Accepts one connection on a free port of 127.0.0.1 and records every byte
// it receives. A confirming server answers IAC WILL 44 with IAC DO 44 and
// each COM-port command with its code plus 100 and the same value.
class fake_server {
public:
    explicit fake_server(server_kind kind) : kind_(kind) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener_, 1) != 0) {
            ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
        }
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (pipe(wake_) != 0) {
            ADD_FAILURE() << "pipe";
        }
        thread_ = std::thread([this] { serve(); });
    }

    ~fake_server() {
        stop();
        close(listener_);
        close(wake_[0]);
        close(wake_[1]);
    }

    std::string name(const char *scheme) const { return std::string(scheme) + "127.0.0.1:" + std::to_string(port_); }

    // Everything received so far.
    bytes received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

    // Waits until the received bytes contain `pattern`; true when they do.
    bool wait_for(const bytes &pattern) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, LIMIT, [&] {
            return std::search(received_.begin(), received_.end(), pattern.begin(), pattern.end()) != received_.end();
        });
    }

    // The segments with data that reached the server so far, as its TCP
    // counts them: how many sends the client's bytes took on loopback.
    std::uint32_t data_segments() {
        std::lock_guard<std::mutex> lock(mutex_);
        tcp_info info{};
        socklen_t length = sizeof info;
        if (peer_ < 0 || getsockopt(peer_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
            ADD_FAILURE() << "no TCP_INFO: " << std::strerror(errno);
            return 0;
        }
        return info.tcpi_data_segs_in;
    }

    // Waits until the server has taken the connection off its queue.
    bool connected() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, LIMIT, [&] { return peer_ >= 0; });
    }

    void send_bytes(const bytes &data) {
        ASSERT_TRUE(connected()) << "no connection to send on";
        std::lock_guard<std::mutex> lock(mutex_);
        ASSERT_EQ(send(peer_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    }

    // Closes the connection, as a server that goes away does.
    void hang_up() {
        ASSERT_TRUE(connected());
        std::lock_guard<std::mutex> lock(mutex_);
        if (peer_ >= 0) {
            shutdown(peer_, SHUT_RDWR);
        }
    }

    void stop() {
        if (thread_.joinable()) {
            const char byte = 0;
            (void)!write(wake_[1], &byte, 1);
            thread_.join();
        }
        if (peer_ >= 0) {
            close(peer_);
            peer_ = -1;
        }
    }

private:
    void serve() {
        for (;;) {
            pollfd entries[2] = {{wake_[0], POLLIN, 0}, {peer_ >= 0 ? peer_ : listener_, POLLIN, 0}};
            if (poll(entries, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (entries[0].revents != 0) {
                return;
            }
            if (peer_ < 0) {
                const int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                std::lock_guard<std::mutex> lock(mutex_);
                peer_ = peer;
                changed_.notify_all();
                continue;
            }
            std::uint8_t buffer[4096];
            const ssize_t got = recv(peer_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                // Keep the descriptor, so a test can still look; wait for the stop.
                pollfd wake{wake_[0], POLLIN, 0};
                poll(&wake, 1, -1);
                return;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            received_.insert(received_.end(), buffer, buffer + got);
            if (kind_ == server_kind::confirming) {
                answer();
            }
            changed_.notify_all();
        }
    }

    // Answers the complete commands that arrived since the last call.
    void answer() {
        while (scanned_ + 2 < received_.size()) {
            const std::size_t at = scanned_;
            if (received_[at] != IAC) {
                ++scanned_;
                continue;
            }
            if (received_[at + 1] == IAC) {
                scanned_ += 2;
                continue;
            }
            if (received_[at + 1] == WILL && received_[at + 2] == 44) {
                reply({IAC, DO, 44});
                scanned_ += 3;
                continue;
            }
            if (received_[at + 1] != SB) {
                scanned_ += received_[at + 1] >= WILL ? 3 : 2;
                continue;
            }
            // IAC SB 44 code value IAC SE, value doubled as it came.
            std::size_t end = at + 2;
            while (end + 1 < received_.size() && !(received_[end] == IAC && received_[end + 1] == SE)) {
                end += received_[end] == IAC ? 2 : 1;
            }
            if (end + 1 >= received_.size()) {
                return;  // not complete yet
            }
            bytes confirmation(received_.begin() + static_cast<std::ptrdiff_t>(at),
                               received_.begin() + static_cast<std::ptrdiff_t>(end + 2));
            confirmation[3] = static_cast<std::uint8_t>(confirmation[3] + 100);
            reply(confirmation);
            scanned_ = end + 2;
        }
    }

    void reply(const bytes &data) { (void)!send(peer_, data.data(), data.size(), MSG_NOSIGNAL); }

    server_kind kind_;
    int listener_ = -1;
    int peer_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bytes received_;
    std::size_t scanned_ = 0;
    std::thread thread_;
};

bytes doubled(const bytes &data) {
    bytes out;
    for (std::uint8_t byte : data) {
        out.push_back(byte);
        if (byte == IAC) out.push_back(IAC);
    }
    return out;
}

// What a packet of this protocol with many check bytes looks like to the line.
bytes heavy_payload() {
    bytes data;
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<std::uint8_t>(i));
    for (int i = 0; i < 200; ++i) data.push_back(i % 3 == 0 ? 0x10 : 0xFF);
    return data;
}

// Reads `count` bytes from the port, waiting in the kernel between them.
bytes read_port(std::int32_t port, std::size_t count) {
    bytes data;
    const auto deadline = clock_type::now() + LIMIT;
    while (data.size() < count && clock_type::now() < deadline) {
        if (ttyWaitInQue(port, 1000) <= 0) continue;
        std::int32_t cell = 0;
        while (data.size() < count && ttyReadCommByte(port, &cell) == 1) {
            data.push_back(static_cast<std::uint8_t>(cell));
        }
    }
    return data;
}

TEST(NetworkPort, OpenNegotiatesTheOptionsAndSendsTheLineSettings) {
    fake_server server(server_kind::confirming);
    const auto start = clock_type::now();
    const std::int32_t port = ttyOpenPortEx(server.name("rfc2217://").c_str(), 19200, "7E2", TTY32_FLOW_RTSCTS);
    ASSERT_GE(port, 0) << std::strerror(errno);
    // Every confirmation came, so the open did not wait out its bound.
    EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(900));
    const bytes got = server.received();
    const bytes expected = {IAC, WILL, 0,   IAC, DO,   0,    IAC,  WILL, 3,   IAC, DO,  3,  IAC, WILL, 44,
                            IAC, SB,   44,  1,   0x00, 0x00, 0x4B, 0x00, IAC, SE,  IAC, SB, 44,  2,    7,
                            IAC, SE,   IAC, SB,  44,   3,    3,    IAC,  SE,  IAC, SB,  44, 4,   2,    IAC,
                            SE,  IAC,  SB,  44,  5,    3,    IAC,  SE,   IAC, SB,  44,  12, 3,   IAC,  SE};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(ttyClosePort(port), 0);
}

TEST(NetworkPort, AServerThatNeverAnswersIsUsedAfterABoundedWait) {
    fake_server server(server_kind::silent);
    const auto start = clock_type::now();
    const std::int32_t port = ttyOpenPort(server.name("rfc2217://").c_str(), 9600);
    const auto took = clock_type::now() - start;
    ASSERT_GE(port, 0) << std::strerror(errno);
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::seconds(4));
    // Only the offers went out: no COM-port command before the agreement.
    EXPECT_EQ(server.received(), (bytes{IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 44}));
    const std::uint8_t data[2] = {0xFF, 0x01};
    EXPECT_EQ(ttyWriteCommBlock(port, data, 2), 2);
    EXPECT_TRUE(server.wait_for({IAC, IAC, 0x01}));
    EXPECT_EQ(ttyClosePort(port), 0);
}

void on_signal(int) {}

// A program told to stop while an open waits for a silent server need not sit
// out the open's bound: the signal ends the open with EINTR.
TEST(NetworkPort, ASignalEndsAnOpenThatWaits) {
    fake_server server(server_kind::silent);
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::atomic<bool> done{false};
    std::int32_t result = 0;
    int error = 0;
    auto took = clock_type::duration::zero();
    std::thread opener([&] {
        const auto start = clock_type::now();
        result = ttyOpenPort(server.name("rfc2217://").c_str(), 9600);
        error = errno;
        took = clock_type::now() - start;
        done = true;
    });
    // Signals until the open ends: the first may come before it waits.
    const auto deadline = clock_type::now() + LIMIT;
    while (!done && clock_type::now() < deadline) {
        pthread_kill(opener.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    opener.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EINTR);
    EXPECT_LT(took, std::chrono::milliseconds(900));
    if (result >= 0) ttyClosePort(result);
}

TEST(NetworkPort, DataBytesFFTravelDoubledBothWaysAmongCommands) {
    fake_server server(server_kind::confirming);
    const std::int32_t port = ttyOpenPort(server.name("rfc2217://").c_str(), 115200);
    ASSERT_GE(port, 0) << std::strerror(errno);
    const bytes payload = heavy_payload();
    ASSERT_EQ(ttyWriteCommBlock(port, payload.data(), static_cast<std::int32_t>(payload.size())),
              static_cast<std::int32_t>(payload.size()));
    EXPECT_TRUE(server.wait_for(doubled(payload)));

    // From the server: data cut by a NOP, a request to echo (refused), a
    // modem-state notification, and data again.
    bytes stream = doubled(bytes(payload.begin(), payload.begin() + 300));
    stream.insert(stream.end(), {IAC, 241, IAC, DO, 1, IAC, SB, 44, 107, 0xFF, 0xFF, IAC, SE});
    const bytes rest = doubled(bytes(payload.begin() + 300, payload.end()));
    stream.insert(stream.end(), rest.begin(), rest.end());
    server.send_bytes(stream);
    EXPECT_EQ(read_port(port, payload.size()), payload);
    EXPECT_TRUE(server.wait_for({IAC, WONT, 1}));
    EXPECT_EQ(ttyComStatInQue(port), 0);
    EXPECT_EQ(ttyClosePort(port), 0);
}

TEST(NetworkPort, FlushesPurgeTheServerAndDropWhatArrived) {
    fake_server server(server_kind::confirming);
    const std::int32_t port = ttyOpenPort(server.name("rfc2217://").c_str(), 9600);
    ASSERT_GE(port, 0) << std::strerror(errno);
    // A transmit purge goes out with the write that follows it.
    const std::uint8_t byte = 0x42;
    EXPECT_EQ(ttyFlushComm(port, 0), 0);
    EXPECT_EQ(ttyWriteCommBlock(port, &byte, 1), 1);
    EXPECT_TRUE(server.wait_for({IAC, SB, 44, 12, 2, IAC, SE, 0x42}));

    server.send_bytes({'s', 't', 'a', 'l', 'e'});
    ASSERT_GT(ttyWaitInQue(port, 5000), 0);
    EXPECT_EQ(ttyFlushComm(port, 1), 0);
    EXPECT_EQ(ttyComStatInQue(port), 0);
    EXPECT_TRUE(server.wait_for({IAC, SB, 44, 12, 1, IAC, SE}));
    server.send_bytes({'n', 'e', 'w'});
    EXPECT_EQ(read_port(port, 3), (bytes{'n', 'e', 'w'}));
    EXPECT_EQ(ttyClosePort(port), 0);
}

// As the library sends every packet: flush both queues, then write. The two
// flushes are one purge of both of the server's buffers.
TEST(NetworkPort, PurgesBeforeAPacketReachTheServerAheadOfIt) {
    fake_server server(server_kind::confirming);
    const std::int32_t port = ttyOpenPort(server.name("rfc2217://").c_str(), 9600);
    ASSERT_GE(port, 0) << std::strerror(errno);
    // The open's confirmations are read and answered before the packet.
    EXPECT_EQ(ttyWaitInQue(port, 100), 0);
    const std::size_t opened = server.received().size();
    const std::uint32_t segments = server.data_segments();
    const std::uint8_t packet[4] = {0x10, 0x02, 0xFF, 0x10};
    EXPECT_EQ(ttyFlushComm(port, 0), 0);
    EXPECT_EQ(ttyFlushComm(port, 1), 0);
    EXPECT_EQ(ttyWriteCommBlock(port, packet, 4), 4);
    const bytes expected = {IAC, SB, 44, 12, 3, IAC, SE, 0x10, 0x02, IAC, IAC, 0x10};
    ASSERT_TRUE(server.wait_for(expected));
    const bytes got = server.received();
    EXPECT_EQ(bytes(got.begin() + static_cast<std::ptrdiff_t>(opened), got.end()), expected);
    EXPECT_EQ(server.data_segments() - segments, 1u) << "the purge and the packet went out in one send";
    EXPECT_EQ(ttyClosePort(port), 0);
}

TEST(NetworkPort, ARawLineCarriesEveryByteUnchanged) {
    fake_server server(server_kind::raw);
    // Low latency is what a network line always gives, and the server's
    // configuration fixes the flow control of a raw line: both are taken.
    const std::int32_t port =
        ttyOpenPortEx(server.name("socket://").c_str(), 9600, "8N1", TTY32_LOW_LATENCY | TTY32_FLOW_RTSCTS);
    ASSERT_GE(port, 0) << std::strerror(errno);
    const bytes payload = heavy_payload();
    ASSERT_EQ(ttyWriteCommBlock(port, payload.data(), static_cast<std::int32_t>(payload.size())),
              static_cast<std::int32_t>(payload.size()));
    EXPECT_TRUE(server.wait_for(payload));
    server.send_bytes(payload);
    EXPECT_EQ(read_port(port, payload.size()), payload);
    // Nothing but the data went to the server: no negotiation, no purge.
    EXPECT_EQ(ttyFlushComm(port, 0), 0);
    EXPECT_EQ(ttyFlushComm(port, 1), 0);
    EXPECT_EQ(server.received(), payload);
    EXPECT_EQ(ttyClosePort(port), 0);
}

TEST(NetworkPort, AConnectionThatDropsIsTheLossOfTheDeviceUntilTheClose) {
    for (const char *scheme : {"rfc2217://", "socket://"}) {
        fake_server server(std::strcmp(scheme, "socket://") == 0 ? server_kind::raw : server_kind::confirming);
        const std::int32_t port = ttyOpenPort(server.name(scheme).c_str(), 9600);
        ASSERT_GE(port, 0) << scheme << ": " << std::strerror(errno);
        server.hang_up();
        errno = 0;
        EXPECT_EQ(ttyWaitInQue(port, 10000), -1) << scheme;
        EXPECT_EQ(errno, EIO) << scheme;
        errno = 0;
        EXPECT_EQ(ttyComStatInQue(port), -1) << scheme;
        EXPECT_EQ(errno, EIO) << scheme;
        const std::uint8_t data[1] = {0x42};
        EXPECT_EQ(ttyWriteCommBlock(port, data, 1), -1) << scheme;
        EXPECT_EQ(ttyFlushComm(port, 1), -1) << scheme;
        std::int32_t cell = 0;
        EXPECT_EQ(ttyReadCommByte(port, &cell), 0) << scheme;
        EXPECT_EQ(ttyWaitInQue(port, 0), -1) << scheme;
        EXPECT_EQ(ttyClosePort(port), 0) << scheme;
    }
}

// A write to a server that has gone is lost too, not only a read.
TEST(NetworkPort, AWriteAfterTheServerWentReportsTheLoss) {
    fake_server server(server_kind::raw);
    const std::int32_t port = ttyOpenPort(server.name("socket://").c_str(), 9600);
    ASSERT_GE(port, 0) << std::strerror(errno);
    ASSERT_TRUE(server.connected());
    server.stop();  // closes the server's end of the connection
    const bytes block(1000, 0x55);
    std::int32_t result = 0;
    const auto deadline = clock_type::now() + LIMIT;
    // The first write after a close may still be taken by the kernel; the
    // reset it draws makes a later one fail.
    while (result >= 0 && clock_type::now() < deadline) {
        result = ttyWriteCommBlock(port, block.data(), static_cast<std::int32_t>(block.size()));
        if (result >= 0) ttyWaitInQue(port, 50);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ttyComStatInQue(port), -1);
    EXPECT_EQ(ttyClosePort(port), 0);
}

TEST(NetworkPort, FaultsOfTheOpen) {
    // A bound socket that does not listen refuses every connection.
    const int closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(closed, reinterpret_cast<sockaddr *>(&address), &length);
    const std::string refused = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    fake_server server(server_kind::confirming);

    struct Case {
        std::string name;
        std::int32_t flags;
        int error;
    };
    const Case cases[] = {
        {"rfc2217://" + refused, 0, ECONNREFUSED},
        {"socket://" + refused, 0, ECONNREFUSED},
        {"rfc2217://no-such-host.invalid:4000", 0, ENXIO},
        {"rfc2217://127.0.0.1", 0, EINVAL},
        {"socket://127.0.0.1:0", 0, EINVAL},
        {"rfc2217://127.0.0.1:65536", 0, EINVAL},
        {"socket://:4000", 0, EINVAL},
        {server.name("rfc2217://"), TTY32_RS485, ENOTTY},
    };
    for (const Case &c : cases) {
        const auto start = clock_type::now();
        errno = 0;
        EXPECT_EQ(ttyOpenPortEx(c.name.c_str(), 9600, "8N1", c.flags), -1) << c.name;
        EXPECT_EQ(errno, c.error) << c.name << ": " << std::strerror(errno);
        EXPECT_LT(clock_type::now() - start, std::chrono::seconds(3)) << c.name;
    }
    close(closed);
}

}  // namespace
