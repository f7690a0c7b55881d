// klov monitor: a virtual line, as klov line makes it, with every frame
// that crosses it printed as it happens, both directions, with its time.
// With --port DEVICE it makes no line and only listens on a real port (a
// spare RS-485 adapter on a bus, a port of klov bus): it never writes to
// the device, and prints and captures what the port receives.
//
// stdout carries only the watch's lines (or JSON objects), so that a
// program can read them; the ready line and the counts at the end go to
// stderr.
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "core/errors.hpp"
#include "core/options.hpp"
#include "core/output.hpp"
#include "core/port.hpp"
#include "core/signals.hpp"
#include "line.hpp"
#include "relay.hpp"
#include "tty32.h"
#include "watch_output.hpp"

namespace klov::tool {

namespace {

struct monitor_options {
    relay_options line;
    watch_options watch;
    // --port: the device listened to, instead of a virtual line.
    std::string device;
};

int run_line_monitor(const monitor_options &options) {
    const std::vector<std::string> names{"a", "b"};
    const klov::line::relay_settings settings = relay_settings_of(options.line, klov::line::topology::pair, names);
    // The captures must not stand where the line makes its links.
    const std::string &prefix = options.line.link;
    check_capture_paths({{"--capture", options.watch.capture}, {"--pcap", options.watch.pcap}},
                        {{"a link of the line", prefix.empty() ? "" : prefix + "-a"},
                         {"a link of the line", prefix.empty() ? "" : prefix + "-b"},
                         {"the line's lock file", prefix.empty() ? "" : prefix + ".lock"}});
    watch_options watching = options.watch;
    watching.pcap_gap = monitor::pcap::run_joiner::gap_for(settings.baud, settings.character_bits);
    live_watch watch(watching, monitor::line_side_names(),
                     {monitor::pcap::direction::a_to_b, monitor::pcap::direction::b_to_a});
    relay_watcher watcher;
    watcher.tap = [&watch](const klov::line::tap_run &r) { watch.run(r.time, r.source, r.bytes, r.lost); };
    watcher.status_on_stderr = true;
    watcher.before_stopped = [&watch] { watch.finish_queues(); };
    int code = EXIT_FAILED;
    {
        const idle_ticker ticking(watch);
        code = serve_relay(settings, options.line, "line", names, watcher);
    }
    return watch.finish(code);
}

// How long one wait for the listened port lasts: a quiet slice tells the
// watch that time goes by, and a stop is seen within it.
constexpr std::int32_t LISTEN_SLICE_MS = 40;

int run_port_monitor(const monitor_options &options) {
    install_stop_handlers();
    port_settings settings;
    settings.device = options.device;
    // Unpaced is no rate for a real port: the usual 9600 unless --baud.
    settings.baud = options.line.baud > 0 ? static_cast<int>(options.line.baud) : settings.baud;
    settings.mode = options.line.mode;
    check_capture_paths({{"--capture", options.watch.capture}, {"--pcap", options.watch.pcap}},
                        {{"the port listened to", options.device}});
    serial_port port(settings);
    watch_options watching = options.watch;
    watching.pcap_gap = monitor::pcap::run_joiner::gap_for(settings.baud, klov::line::character_bits(settings.mode));
    // One side: a listener cannot tell who drove the bytes it receives.
    live_watch watch(watching, {"rx"}, {monitor::pcap::direction::received});
    complain("monitor listening on " + port.device() + " at " + std::to_string(settings.baud) + " baud " +
             settings.mode + " (it never writes to the device)");
    std::optional<std::string> problem;
    std::vector<std::uint8_t> bytes;
    try {
        while (!stop_requested()) {
            const std::int32_t queued = port.wait_input(LISTEN_SLICE_MS);
            const auto now = live_watch::clock::now();
            if (queued <= 0) {
                watch.idle(now);
                continue;
            }
            bytes.clear();
            for (std::int32_t i = 0; i < queued; ++i) {
                std::int32_t cell = -1;
                if (ttyReadCommByte(port.id(), &cell) != 1 || cell < 0) break;
                bytes.push_back(static_cast<std::uint8_t>(cell));
            }
            watch.run(now, 0, bytes);
        }
    } catch (const failure &lost) {
        problem = lost.what();
    }
    const int code = watch.finish(problem ? EXIT_FAILED : EXIT_OK);
    if (problem) {
        complain(*problem);
        return code;
    }
    return exit_code_after_stop(code);
}

}  // namespace

void add_monitor_command(CLI::App &app, command_run &run) {
    auto options = std::make_shared<monitor_options>();
    auto *sub = app.add_subcommand("monitor", "A virtual serial line, as klov line makes it, that prints every frame "
                                              "crossing it: time, direction, fields, check, repeats and losses; or, "
                                              "with --port, a listener on a real port");
    add_relay_options(*sub, options->line, "a or b");
    auto *link = sub->add_option(
        "--link", options->line.link,
        "Also make the symlinks PREFIX-a and PREFIX-b to the two devices (PREFIX.lock names their owner)");
    auto *port = sub->add_option("--port", options->device,
                                 "Make no line: only listen on DEVICE (never writing to it) at --baud (default 9600) "
                                 "and --mode, and print and capture what it receives")
                     ->check(port_name());
    // The faults and links belong to the virtual line.
    for (const char *name : {"--drop", "--corrupt", "--delay", "--seed", "--drop-packet", "--damage-packet"}) {
        port->excludes(sub->get_option(name));
    }
    port->excludes(link);
    add_watch_options(*sub, options->watch);
    sub->footer("Example: klov monitor --link /tmp/k --baud 9600 --drop-packet b:2 --json\n"
                "  then a master opens /tmp/k-a and a slave /tmp/k-b.\n"
                "Listening: klov monitor --port /dev/ttyUSB1 --baud 19200 --pcap bus.pcap\n"
                "Wireshark: klov monitor --link /tmp/k --pcap line.pcap, then\n"
                "  wireshark -X lua_script:klov.lua line.pcap (not needed once the klov package is installed)");
    sub->callback([options, &run] {
        run = [options] { return options->device.empty() ? run_line_monitor(*options) : run_port_monitor(*options); };
    });
}

}  // namespace klov::tool
