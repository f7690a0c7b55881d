// A stop request (SIGINT, SIGTERM) that comes before the tool's first wait
// in the kernel, when nothing could carry it out yet, is carried out when
// that wait begins: the port's open, the first wait of a command that has
// registered how it ends, or the read of an input. Each case runs in a child process, since carrying
// out a stop ends the process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/input.hpp"
#include "core/port.hpp"
#include "core/signals.hpp"
#include "pty.hpp"

namespace {

using namespace klov::tool;

// What a case's child does after the stop: it must not get past this, so the
// exit code 1 says that the stop was lost.
constexpr int STOP_LOST = 1;

// A listening socket on 127.0.0.1 that never accepts: the kernel completes
// the connection, and the telnet negotiation of the open then waits for a
// server that never answers.
class silent_server {
public:
    silent_server() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        }
        port_ = ntohs(address.sin_port);
    }
    ~silent_server() { close(fd_); }
    silent_server(const silent_server &) = delete;
    silent_server &operator=(const silent_server &) = delete;

    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

port_settings settings_for(const std::string &device) {
    port_settings settings;
    settings.device = device;
    return settings;
}

// The stop comes after the handlers are installed and before the open, as
// a signal that lands between two system calls of the tool.
[[noreturn]] void stop_then_open(int signal_number, const std::string &device) {
    install_stop_handlers();
    std::raise(signal_number);
    const serial_port port(settings_for(device));
    std::_Exit(STOP_LOST);
}

// The stop comes after the open and before the command registers its
// finisher; its first wait carries it out.
[[noreturn]] void stop_then_wait(int signal_number, const std::string &device) {
    install_stop_handlers();
    const serial_port port(settings_for(device));
    std::raise(signal_number);
    const stop_finisher on_stop([] { return exit_code_after_stop(STOP_LOST); });
    port.wait_input(60'000);
    std::_Exit(STOP_LOST);
}

// The stop comes just before the command reads its input: no more is read,
// whether the input has nothing yet (a quiet pipe, where a read would wait
// for ever) or never ends (/dev/zero). An alarm bounds a child whose stop
// was lost; it then dies of SIGALRM, which no case expects.
[[noreturn]] void stop_then_read(int signal_number, const std::string &file) {
    install_stop_handlers();
    alarm(10);
    int quiet[2] = {-1, -1};
    if (file == "-" && (pipe(quiet) != 0 || dup2(quiet[0], STDIN_FILENO) < 0)) std::_Exit(STOP_LOST);
    input_reader input(file);
    std::raise(signal_number);
    std::vector<std::uint8_t> chunk;
    while (input.next(chunk)) {
    }
    std::_Exit(exit_code_after_stop(STOP_LOST));
}

TEST(stop_requests, a_stop_before_a_read_ends_the_input) {
    for (const char *file : {"-", "/dev/zero"}) {
        SCOPED_TRACE(file);
        EXPECT_EXIT(stop_then_read(SIGINT, file), testing::ExitedWithCode(EXIT_SIGINT), "");
        EXPECT_EXIT(stop_then_read(SIGTERM, file), testing::ExitedWithCode(EXIT_SIGTERM), "");
    }
}

TEST(stop_requests, a_stop_before_a_network_open_ends_it_at_once) {
    const silent_server server;
    EXPECT_EXIT(stop_then_open(SIGINT, server.url()), testing::ExitedWithCode(EXIT_SIGINT), "");
    EXPECT_EXIT(stop_then_open(SIGTERM, server.url()), testing::ExitedWithCode(EXIT_SIGTERM), "");
}

TEST(stop_requests, a_stop_before_a_device_open_ends_it_at_once) {
    const klov::line::pty_pair pty;
    EXPECT_EXIT(stop_then_open(SIGINT, pty.device()), testing::ExitedWithCode(EXIT_SIGINT), "");
    EXPECT_EXIT(stop_then_open(SIGTERM, pty.device()), testing::ExitedWithCode(EXIT_SIGTERM), "");
}

TEST(stop_requests, a_stop_before_the_finisher_is_registered_ends_the_first_wait) {
    const klov::line::pty_pair pty;
    EXPECT_EXIT(stop_then_wait(SIGINT, pty.device()), testing::ExitedWithCode(EXIT_SIGINT), "");
    EXPECT_EXIT(stop_then_wait(SIGTERM, pty.device()), testing::ExitedWithCode(EXIT_SIGTERM), "");
}

}  // namespace
