// klov bus: N pseudo-terminals on one shared medium, as the ports of a
// multi-drop bus (a two-wire RS-485 line): every byte one port writes
// reaches all the others, optionally the writer too (--echo), at the
// line's rate; two ports writing at once on a paced bus collide.
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "core/options.hpp"
#include "line.hpp"
#include "relay.hpp"

namespace klov::tool {

namespace {

struct bus_options {
    relay_options relay;
    int ports = 3;
    bool echo = false;
};

}  // namespace

void add_bus_command(CLI::App &app, command_run &run) {
    auto options = std::make_shared<bus_options>();
    auto *sub = app.add_subcommand("bus", "A virtual multi-drop bus: N pseudo-terminals on one shared medium, with "
                                          "seeded faults, optionally at a baud rate");
    sub->add_option("--ports", options->ports, "How many ports the bus has")
        ->capture_default_str()
        ->transform(whole_number(2, static_cast<long long>(klov::line::relay::MAX_PORTS)));
    sub->add_flag("--echo", options->echo, "Each port hears its own bytes too, as on a two-wire bus");
    add_relay_options(*sub, options->relay, "1 to the number of ports");
    sub->add_option("--link", options->relay.link,
                    "Also make the symlinks PREFIX-1 to PREFIX-N to the devices (PREFIX.lock names their owner)");
    sub->callback([options, &run] {
        run = [options] {
            std::vector<std::string> names;
            for (int p = 1; p <= options->ports; ++p) names.push_back(std::to_string(p));
            klov::line::relay_settings settings = relay_settings_of(options->relay, klov::line::topology::bus, names);
            settings.echo = options->echo;
            return serve_relay(settings, options->relay, "bus", names);
        };
    });
}

}  // namespace klov::tool
