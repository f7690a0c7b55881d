// The whole stack over a network line: ser2net exports one end of a virtual
// line on 127.0.0.1, `klov slave` serves on the other end, and `klov master`
// reaches it through "rfc2217://" or "socket://". Payloads are full of 0xFF
// and 0x10, the bytes that telnet and the packet framing each double. A
// ser2net killed mid-run is the loss of the master's device.
//
// ser2net runs in the foreground as a child of the test, from a
// configuration the test writes, on a port that was free a moment before.
#include "child.hpp"
#include "pty.hpp"
#include "relay.hpp"

#include <tty32.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using klov::proc::child;
using klov::proc::spawn_options;
using clock_type = std::chrono::steady_clock;

constexpr auto RUN_GUARD = std::chrono::seconds(60);

std::uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return 0;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// True when the kernel lists a socket listening on 127.0.0.1:port.
bool listening(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") {
            return true;
        }
    }
    return false;
}

// ser2net exporting one device on 127.0.0.1, raw or with the COM-port
// option, stopped and its files removed by the destructor.
class ser2net_export {
public:
    ser2net_export(const std::string &device, bool telnet) {
        char pattern[] = "/tmp/klov-ser2net-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            ADD_FAILURE() << "mkdtemp";
            return;
        }
        directory_ = pattern;
        port_ = free_port();
        const std::string config = directory_ + "/ser2net.yaml";
        std::ofstream out(config);
        out << "connection: &line\n"
            << "  accepter: " << (telnet ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1," << port_ << "\n"
            << "  connector: serialdev," << device << ",115200n81,local\n"
            << "  options:\n"
            << "    chardelay: false\n";
        out.close();
        spawn_options options;
        options.pipe_input = false;
        options.pipe_output = false;
        server_ = std::make_unique<child>(SER2NET_PROGRAM, std::vector<std::string>{"-n", "-d", "-c", config}, options);
        // ser2net says nothing when it is ready; the kernel's table of
        // sockets shows when its accepter listens.
        const auto deadline = clock_type::now() + std::chrono::seconds(10);
        while (!listening(port_) && clock_type::now() < deadline && !server_->wait(std::chrono::milliseconds(10))) {
        }
        ready_ = listening(port_);
    }

    ~ser2net_export() {
        if (server_) {
            server_->signal(SIGTERM);
            if (!server_->wait(std::chrono::seconds(5))) {
                server_->signal(SIGKILL);
                server_->wait(std::chrono::seconds(5));
            }
        }
        if (!directory_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(directory_, ignored);
        }
    }

    bool ready() const { return ready_; }
    std::string url(const char *scheme) const { return std::string(scheme) + "127.0.0.1:" + std::to_string(port_); }
    child &process() { return *server_; }

private:
    std::string directory_;
    std::uint16_t port_ = 0;
    std::unique_ptr<child> server_;
    bool ready_ = false;
};

std::string hex_of(const std::vector<std::uint8_t> &bytes) {
    std::string text;
    char cell[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(cell, sizeof cell, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += cell;
    }
    return text;
}

// 250 bytes: pairs of 0xFF 0x10, runs of 0xFF, and a few others so that the
// reversed answer differs from the request.
std::vector<std::uint8_t> heavy_payload() {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 100; ++i) {
        bytes.push_back(0xFF);
        bytes.push_back(0x10);
    }
    for (int i = 0; i < 40; ++i) bytes.push_back(0xFF);
    for (std::uint8_t b : {0x01, 0x02, 0x03, 0x10, 0x10, 0xFE, 0xFF, 0x00, 0x7F, 0x80}) bytes.push_back(b);
    return bytes;
}

class Ser2net : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(SER2NET_PROGRAM).empty()) {
            GTEST_SKIP() << "ser2net is not installed (Debian package ser2net)";
        }
    }

    child start_slave(const klov::line::virtual_line &line) {
        return child(KLOV_PROGRAM, {"slave", "--port", line.device_b(), "--address", "1", "--reverse"});
    }

    // 1000 exchanges of the heavy payload over the URL; every answer is the
    // payload reversed.
    void thousand_exchanges(bool telnet) {
        klov::line::virtual_line line;
        line.start();
        ser2net_export server(line.device_a(), telnet);
        ASSERT_TRUE(server.ready()) << "ser2net did not listen";
        child slave = start_slave(line);
        const std::vector<std::uint8_t> payload = heavy_payload();
        std::vector<std::uint8_t> reversed(payload.rbegin(), payload.rend());
        const std::string url = server.url(telnet ? "rfc2217://" : "socket://");
        child master(KLOV_PROGRAM, {"master", "--port", url, "--address", "1", "--init", "--count", "1000", "--timeout",
                                    "2000", "--stats", "--data", hex_of(payload)});
        const int status = klov::proc::finish(master, {&slave}, RUN_GUARD);
        EXPECT_EQ(status, 0);
        const std::string expected = "answer 250 bytes " + hex_of(reversed) + " |";
        int right = 0;
        for (const std::string &said : master.lines()) {
            if (said.rfind("exchange ", 0) != 0) continue;
            // A retransmission (a loaded machine may stall past the
            // timeout) is answered from the slave's stored answer, which
            // must be just as right.
            if (said.find(expected) != std::string::npos) {
                ++right;
            } else {
                ADD_FAILURE() << "wrong answer: " << said.substr(0, 200);
            }
        }
        EXPECT_EQ(right, 1000);
        for (const std::string &said : master.lines()) {
            if (said.rfind("stats:", 0) == 0) std::printf("%s: %s\n", url.c_str(), said.c_str());
        }
        slave.signal(SIGTERM);
        slave.wait(std::chrono::seconds(5));
    }
};

TEST_F(Ser2net, AThousandExchangesOverRfc2217) { thousand_exchanges(true); }

TEST_F(Ser2net, AThousandExchangesOverARawSocket) { thousand_exchanges(false); }

TEST_F(Ser2net, AServerKilledMidRunIsTheLossOfTheDevice) {
    klov::line::virtual_line line;
    line.start();
    ser2net_export server(line.device_a(), true);
    ASSERT_TRUE(server.ready()) << "ser2net did not listen";
    child slave = start_slave(line);
    child master(KLOV_PROGRAM, {"master", "--port", server.url("rfc2217://"), "--address", "1", "--init", "--count",
                                "1000000", "--data", hex_of(heavy_payload())});
    ASSERT_TRUE(klov::proc::pump(
        {&master, &slave}, [&] { return master.lines().size() >= 50; }, RUN_GUARD))
        << "the master did not get going";
    server.process().signal(SIGKILL);
    const auto killed = clock_type::now();
    const int status = klov::proc::finish(master, {&slave}, RUN_GUARD);
    EXPECT_EQ(status, 1);
    // It stopped on the loss, not after running through its count.
    EXPECT_LT(master.lines().size(), 100000u);
    EXPECT_LT(clock_type::now() - killed, std::chrono::seconds(10));
    slave.signal(SIGTERM);
    slave.wait(std::chrono::seconds(5));
}

// Reads `count` bytes from a non-blocking descriptor, waiting in poll(),
// at most 10 s.
std::vector<std::uint8_t> read_fd(int fd, std::size_t count) {
    std::vector<std::uint8_t> got;
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (got.size() < count && clock_type::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 200) <= 0) continue;
        std::uint8_t buffer[1024];
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - got.size()));
        if (n > 0) got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

bool pyserial_present() { return std::system("/usr/bin/python3 -c 'import serial.rfc2217' >/dev/null 2>&1") == 0; }

// pyserial's RFC 2217 client and tty32 each send the same heavy payload
// through the same ser2net export and read the same answer from the device:
// the device gets the same bytes from both, and both read the same bytes.
TEST_F(Ser2net, Tty32AndPyserialAgreeByteForByte) {
    if (!pyserial_present()) {
        GTEST_SKIP() << "pyserial is not installed (Debian package python3-serial)";
    }
    klov::line::pty_pair device;
    ser2net_export server(device.device(), true);
    ASSERT_TRUE(server.ready()) << "ser2net did not listen";
    const std::vector<std::uint8_t> request = heavy_payload();
    std::vector<std::uint8_t> answer(request.rbegin(), request.rend());
    answer.insert(answer.end(), {0xFF, 0xFF, 0xFF, 0x00, 0x10});

    // pyserial first.
    child peer("/usr/bin/python3", {PYSERIAL_PEER, server.url("rfc2217://") + "?ign_set_control", hex_of(request),
                                    std::to_string(answer.size())});
    ASSERT_EQ(peer.next_line(std::chrono::seconds(20)), std::optional<std::string>("open"));
    const std::vector<std::uint8_t> from_pyserial = read_fd(device.controller(), request.size());
    klov::line::write_all(device.controller(), answer);
    const std::optional<std::string> pyserial_read = [&] {
        for (;;) {
            std::optional<std::string> said = peer.next_line(std::chrono::seconds(20));
            if (!said || said->rfind("read ", 0) == 0) return said;
        }
    }();
    EXPECT_EQ(klov::proc::finish(peer, {}, RUN_GUARD), 0);

    // Then tty32. ser2net may still be letting go of the device after the
    // first client; it then closes the new connection at once.
    std::int32_t port = -1;
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (port < 0 && clock_type::now() < deadline) {
        port = ttyOpenPort(server.url("rfc2217://").c_str(), 115200);
        if (port < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(port, 0) << std::strerror(errno);
    ASSERT_EQ(ttyWriteCommBlock(port, request.data(), static_cast<std::int32_t>(request.size())),
              static_cast<std::int32_t>(request.size()));
    const std::vector<std::uint8_t> from_tty32 = read_fd(device.controller(), request.size());
    klov::line::write_all(device.controller(), answer);
    std::vector<std::uint8_t> tty32_read;
    while (tty32_read.size() < answer.size() && clock_type::now() < deadline + std::chrono::seconds(10)) {
        if (ttyWaitInQue(port, 1000) <= 0) continue;
        std::int32_t cell = 0;
        while (ttyReadCommByte(port, &cell) == 1) tty32_read.push_back(static_cast<std::uint8_t>(cell));
    }
    EXPECT_EQ(ttyClosePort(port), 0);

    EXPECT_EQ(from_pyserial, request);
    EXPECT_EQ(from_tty32, from_pyserial);
    ASSERT_TRUE(pyserial_read.has_value());
    EXPECT_EQ(*pyserial_read, "read " + hex_of(answer));
    EXPECT_EQ(hex_of(tty32_read), pyserial_read->substr(5));
}

}  // namespace
