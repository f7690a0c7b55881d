// klov bus: N pseudo-terminals on one shared medium, as the ports of a
// multi-drop bus (a two-wire RS-485 line): every byte one port writes
// reaches all the others, optionally the writer too (--echo), at the
// line's rate; two ports writing at once on a paced bus collide. With
// --json it prints every frame on the bus, and --pcap and --capture write
// what each port put on the bus, as klov monitor does for a line.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "core/errors.hpp"
#include "core/options.hpp"
#include "line.hpp"
#include "relay.hpp"
#include "watch_output.hpp"

namespace klov::tool {

namespace {

struct bus_options {
    relay_options relay;
    int ports = 3;
    bool echo = false;
    watch_options watch;
};

int run_bus(const bus_options &options) {
    std::vector<std::string> names;
    for (int p = 1; p <= options.ports; ++p) names.push_back(std::to_string(p));
    klov::line::relay_settings settings = relay_settings_of(options.relay, klov::line::topology::bus, names);
    settings.echo = options.echo;
    const watch_options &w = options.watch;
    if (!w.json && w.capture.empty() && w.pcap.empty()) return serve_relay(settings, options.relay, "bus", names);

    // The sides of the watch are the ports, each with what it put on the
    // bus; the ready line and the counts go to stderr when stdout carries
    // the frames.
    std::vector<named_path> paths;
    for (const std::string &name : names) {
        if (!options.relay.link.empty()) paths.push_back({"a link of the bus", options.relay.link + "-" + name});
    }
    if (!options.relay.link.empty()) paths.push_back({"the bus's lock file", options.relay.link + ".lock"});
    check_capture_paths({{"--capture", w.capture}, {"--pcap", w.pcap}}, paths);
    monitor::side_names sides;
    std::vector<monitor::pcap::direction> directions;
    for (std::size_t p = 0; p < names.size(); ++p) {
        directions.push_back(monitor::pcap::bus_port(p));
        sides.push_back(monitor::pcap::direction_name(static_cast<std::uint8_t>(directions.back())));
    }
    watch_options watching = w;
    watching.print = w.json;
    watching.pcap_gap = monitor::pcap::run_joiner::gap_for(settings.baud, settings.character_bits);
    live_watch watch(watching, sides, directions);
    relay_watcher watcher;
    watcher.tap = [&watch](const klov::line::tap_run &r) { watch.run(r.time, r.source, r.bytes, r.lost); };
    watcher.status_on_stderr = w.json;
    watcher.before_stopped = [&watch] { watch.finish_queues(); };
    int code = EXIT_FAILED;
    {
        const idle_ticker ticking(watch);
        code = serve_relay(settings, options.relay, "bus", names, watcher);
    }
    return watch.finish(code);
}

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
    add_watch_options(*sub, options->watch, false);
    sub->footer("Example: klov bus --ports 4 --link /tmp/bus --baud 19200 --pcap bus.pcap\n"
                "  then a master opens /tmp/bus-1 and slaves /tmp/bus-2 to /tmp/bus-4.");
    sub->callback([options, &run] { run = [options] { return run_bus(*options); }; });
}

}  // namespace klov::tool
