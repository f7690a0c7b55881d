// The platform's socket calls against listeners on 127.0.0.1: a bounded
// connect and its faults, and a connection that the other end closes.
#include "socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace tty32::net {
namespace {

using clock_type = std::chrono::steady_clock;

// A TCP socket bound to a free port of 127.0.0.1; listening when backlog >= 0.
class local_socket {
public:
    // Binding to port 0 lets the kernel pick a free port. A negative backlog skips listen(), so
    // the port stays taken while connects to it are refused.
    explicit local_socket(int backlog) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            (backlog >= 0 && listen(fd_, backlog) != 0)) {
            ADD_FAILURE() << "cannot set up a local socket: " << std::strerror(errno);
        }
        // The port in the structure is still the 0 that was asked for. getsockname() overwrites it
        // with the one the kernel chose.
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~local_socket() { close(fd_); }
    // The destructor closes fd_, so a copy would close the same descriptor twice.
    local_socket(const local_socket &) = delete;
    local_socket &operator=(const local_socket &) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

line_address address_of(const char *host, std::uint16_t port, std::int32_t connect_ms = CONNECT_MS_DEFAULT) {
    line_address address{};
    // strncpy() writes no terminator when the name has HOST_MAX characters or more, so keep test
    // names shorter than that.
    std::strncpy(address.host.data(), host, HOST_MAX);
    address.port = port;
    address.connect_ms = connect_ms;
    return address;
}

TEST(LineSocket, ConnectsSendsReceivesAndSeesTheCloseOfTheOtherEnd) {
    local_socket listener(4);
    int error = 0;
    // One thread can play both ends: the kernel finishes the handshake and holds the connection in
    // the backlog, so the connect returns before accept() is called.
    const socket_handle line = connect_line(address_of("127.0.0.1", listener.port()), &error);
    ASSERT_NE(line, NO_SOCKET) << std::strerror(error);
    const int peer = accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(peer, 0);

    // Nothing waits yet: a receive returns at once with nothing, and the
    // wait ends by its bound.
    std::uint8_t buffer[64] = {};
    EXPECT_EQ(receive_some(line, buffer, sizeof buffer), 0);
    EXPECT_EQ(wait_socket(line, WAIT_READABLE, 20), 0);
    EXPECT_EQ(wait_socket(line, WAIT_WRITABLE, 1000), WAIT_WRITABLE);

    const std::uint8_t out[3] = {0xFF, 0x10, 0x00};
    EXPECT_EQ(send_some(line, out, 3), 3);
    std::uint8_t at_peer[3] = {};
    // TCP may deliver the three bytes in pieces. MSG_WAITALL blocks until they are all there. The
    // 0xFF arrives single, as doubling is not done at this level.
    EXPECT_EQ(recv(peer, at_peer, 3, MSG_WAITALL), 3);
    EXPECT_EQ(std::memcmp(at_peer, out, 3), 0);

    ASSERT_EQ(send(peer, "ab", 2, 0), 2);
    ASSERT_EQ(wait_socket(line, WAIT_READABLE, 5000), WAIT_READABLE);
    EXPECT_EQ(receive_some(line, buffer, sizeof buffer), 2);

    close(peer);
    // The end of the stream counts as readable. The mask lets other bits be set beside it when the
    // peer closes.
    ASSERT_EQ(wait_socket(line, WAIT_READABLE, 5000) & WAIT_READABLE, WAIT_READABLE);
    // A closed connection must not look like a quiet one: 0 means that nothing waits, -EIO that
    // the line is gone.
    EXPECT_EQ(receive_some(line, buffer, sizeof buffer), -EIO);
    close_socket(line);
}

TEST(LineSocket, FaultsOfTheConnectAreReportedWithinTheBound) {
    // Held for the whole test, so that no other program can take the port and start listening on
    // it.
    local_socket not_listening(-1);
    struct Case {
        const char *name;
        line_address address;
        int error;
    };
    const Case cases[] = {
        {"a port nobody listens on", address_of("127.0.0.1", not_listening.port()), ECONNREFUSED},
        {"a host name that does not resolve", address_of("no-such-host.invalid", 4000), ENXIO},
        {"an address that is not one", address_of("999.1.1.1", 4000), ENXIO},
    };
    for (const Case &c : cases) {
        const auto start = clock_type::now();
        int error = 0;
        EXPECT_EQ(connect_line(c.address, &error), NO_SOCKET) << c.name;
        EXPECT_EQ(error, c.error) << c.name << ": " << std::strerror(error);
        // The limit covers the name lookup as well as the connect.
        EXPECT_LT(clock_type::now() - start, std::chrono::seconds(3)) << c.name;
    }
}

// A listener whose queue of unaccepted connections is full takes no more:
// the connect waits for an answer that never comes, until its bound.
TEST(LineSocket, AConnectThatGetsNoAnswerEndsAtItsBound) {
    local_socket listener(0);
    std::vector<socket_handle> taken;
    int error = 0;
    auto failed_after = clock_type::duration::zero();
    // Nothing is ever accepted, so the queue fills after a few connects and the next one fails.
    // The cap of 8 ends the loop if the kernel keeps taking them.
    while (taken.size() < 8) {
        const auto start = clock_type::now();
        const socket_handle line = connect_line(address_of("127.0.0.1", listener.port(), 300), &error);
        if (line == NO_SOCKET) {
            failed_after = clock_type::now() - start;
            break;
        }
        taken.push_back(line);
    }
    // Closed before the checks, because a failing ASSERT_LT returns from the test and would leak
    // the handles.
    for (socket_handle line : taken) {
        close_socket(line);
    }
    ASSERT_LT(taken.size(), 8u) << "the listener took every connection; nothing to time out";
    EXPECT_EQ(error, ETIMEDOUT) << std::strerror(error);
    // The bound given is 300 ms. The lower limit allows 10 ms for rounding, the upper one leaves
    // room for a loaded machine.
    EXPECT_GE(failed_after, std::chrono::milliseconds(290));
    EXPECT_LT(failed_after, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace tty32::net
