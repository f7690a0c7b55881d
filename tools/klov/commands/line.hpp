// What klov line and klov bus share: their options (faults, pacing, links),
// the relay settings made of them, running a relay in the foreground, and
// what they say about a relay's counts.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "relay.hpp"

namespace klov::tool {

struct relay_options {
    double drop = 0.0;
    double corrupt = 0.0;
    int delay_ms = 0;
    std::uint64_t seed = 1;
    std::vector<std::string> drop_packets;  // "a:3": the 3rd packet port a writes
    std::vector<std::string> damage_packets;
    std::int64_t baud = 0;  // 0: unpaced
    std::string mode = "8N1";
    std::string link;
};

// The options of both commands; `ports` says how the packet options name a
// port ("a or b", "1 to N").
void add_relay_options(CLI::App &sub, relay_options &options, const std::string &ports);

// The relay settings of the options, with `names` the port names that the
// packet options use. Throws usage_error for a packet option that names no
// port or packet.
klov::line::relay_settings relay_settings_of(const relay_options &options, klov::line::topology shape,
                                             const std::vector<std::string> &names);

// What a command that watches the relay adds: a tap that sees every run,
// and the ready line and the counts on stderr instead of stdout, which then
// carries only what the tap prints.
struct relay_watcher {
    klov::line::relay::tap tap;
    bool status_on_stderr = false;
    // Called once the relay has stopped, before the line says so, so that
    // what the watch still has queued is printed before that line.
    std::function<void()> before_stopped;
};

// Makes the relay (and its links, named PREFIX-NAME), says `ready` with the
// devices, relays until a stop signal (SIGINT, SIGTERM, SIGHUP), removes
// the links and says what the relay did. `what` is "line" or "bus".
int serve_relay(const klov::line::relay_settings &settings, const relay_options &options, const std::string &what,
                const std::vector<std::string> &names, const relay_watcher &watcher = {});

// "relayed 40, dropped 1, corrupted 0", with the rarer counts where they
// are not 0.
std::string port_counts_text(const klov::line::port_counts &counts);

// "a->b relayed 40, dropped 1, corrupted 0; b->a relayed 38, dropped 0, corrupted 0".
std::string line_counts(const klov::line::virtual_line &line);

}  // namespace klov::tool
