// klov-gateway: the serial lines of one configuration file to an MQTT
// broker.
//
//   klov-gateway --config FILE          run until SIGTERM or SIGINT
//   klov-gateway --config FILE --check  check the file and exit
//
// A bad file exits 2 before anything opens, with its place and what is
// wrong, and so does a second gateway with the same broker and client id. SIGTERM and SIGINT publish offline and exit 0
// within 2 s; SIGHUP reads the file again.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.hpp"
#include "core/errors.hpp"
#include "core/output.hpp"
#include "core/signals.hpp"
#include "gateway.hpp"
#include "log.hpp"
#include "reload.hpp"

namespace {

using namespace klov;

// The longest sleep of the main loop: the metrics' interval is looked at
// at least this often.
constexpr int MAIN_WAIT_MS = 1000;
// From a stop request to the exit.
constexpr auto STOP_WITHIN = std::chrono::milliseconds(1800);

// One gateway per broker and client id on a machine. A second one (the same
// file started twice) would take the broker's session from the first, and
// each then from the other in turn, publishing the other's last will, while
// the broker tells neither why. A name in Linux's abstract socket namespace
// is held while the process lives (kill -9 too) and needs no directory.
// False when another process holds it; a failure of the socket itself
// lets the gateway run.
bool hold_instance_name(const gateway::broker_spec &broker) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const std::string name = "klov-gateway " + broker.host + ":" + std::to_string(broker.port) + " " + broker.client_id;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), length);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), size) == 0) return true;  // kept open
    const bool taken = errno == EADDRINUSE;
    ::close(fd);
    return !taken;
}

int run(const std::string &file, bool check_only) {
    gateway::config c;
    std::string password;
    try {
        c = gateway::load_config(file);
        if (!c.broker.password_file.empty()) {
            const gateway::password p = gateway::read_password(c.broker.password_file);
            if (!p.warning.empty()) gateway::say(p.warning);
            password = p.text;
        }
    } catch (const gateway::config_error &e) {
        gateway::say(e.what());
        return tool::EXIT_USAGE;
    }
    if (check_only) {
        std::size_t slaves = 0;
        for (const auto &line : c.lines) slaves += line.slaves.size();
        std::printf("%s: ok, gateway %s, %zu line%s, %zu slave%s\n", file.c_str(), c.gateway.c_str(), c.lines.size(),
                    c.lines.size() == 1 ? "" : "s", slaves, slaves == 1 ? "" : "s");
        return std::fflush(stdout) == 0 ? tool::EXIT_OK : tool::EXIT_FAILED;
    }

    if (!hold_instance_name(c.broker)) {
        gateway::say("another klov-gateway runs with client id " + c.broker.client_id + " on broker " + c.broker.host +
                     ":" + std::to_string(c.broker.port) +
                     ": one process per client id (give each file its own broker client_id)");
        return tool::EXIT_USAGE;
    }
    tool::install_stop_handlers();
    // A broker or an HTTP client that closes its connection while the
    // gateway writes is an error of that write, not the gateway's end.
    std::signal(SIGPIPE, SIG_IGN);
    const int reload_fd = gateway::install_reload_handler();
    auto *g = new gateway::gateway(std::move(c), std::move(password));
    try {
        g->start();
    } catch (const std::exception &e) {
        gateway::say(e.what());
        return tool::EXIT_FAILED;
    }
    int wait_ms = g->publish_metrics_when_due(MAIN_WAIT_MS);
    while (!tool::stop_requested()) {
        pollfd fds[2] = {{tool::stop_descriptor(), POLLIN, 0}, {reload_fd, POLLIN, 0}};
        ::poll(fds, 2, wait_ms);
        if (tool::stop_requested()) break;
        if (gateway::take_reload_request()) g->reload();
        wait_ms = g->publish_metrics_when_due(MAIN_WAIT_MS);
    }
    g->stop(std::chrono::steady_clock::now() + STOP_WITHIN);
    gateway::say("stopped");
    // The gateway is not destroyed: a line held in an open that did not
    // come back in time still runs, and the process ends here.
    std::fflush(stdout);
    std::_Exit(tool::EXIT_OK);
}

}  // namespace

int main(int argc, char **argv) {
    tool::open_closed_standard_streams();
    CLI::App app{"klov-gateway: klov32 serial lines to an MQTT broker, with a fair scheduler per line", "klov-gateway"};
    std::string file;
    bool check_only = false;
    app.add_option("--config", file, "The configuration file (YAML)")->required();
    app.add_flag("--check", check_only, "Only check the file: exit 0 when it is good, 2 with what is wrong");
    app.set_version_flag("--version", std::string("klov-gateway ") + KLOV_VERSION, "Print the version and exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        gateway::say(std::string("error: ") + e.what());
        return tool::EXIT_USAGE;
    }
    return run(file, check_only);
}
