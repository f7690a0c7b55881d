// klov monitor: a virtual line, as klov line makes it, with every frame
// that crosses it printed as it happens, both directions, with its time.
//
// stdout carries only the watch's lines (or JSON objects), so that a
// program can read them; the line's ready line and its counts at the end go
// to stderr.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "core/errors.hpp"
#include "line.hpp"
#include "watch_output.hpp"

namespace klov::tool {

namespace {

struct monitor_options {
    relay_options line;
    watch_options watch;
};

constexpr std::chrono::milliseconds IDLE_EVERY{50};

void stop_idler(std::mutex &mutex, std::condition_variable &wake, bool &serving, std::thread &idler) {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        serving = false;
    }
    wake.notify_all();
    idler.join();
}

int run_monitor(const monitor_options &options) {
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
    // The relay calls the tap only when bytes pass: a thread of its own
    // tells the watch every IDLE_EVERY that time goes by, so that a run of
    // stray bytes is shown once it has ended.
    std::mutex idle_mutex;
    std::condition_variable idle_wake;
    bool serving = true;
    std::thread idler([&] {
        std::unique_lock<std::mutex> lock(idle_mutex);
        while (!idle_wake.wait_for(lock, IDLE_EVERY, [&serving] { return !serving; })) {
            watch.idle(monitor::watch::clock::now());
        }
    });
    int code = EXIT_FAILED;
    try {
        code = serve_relay(settings, options.line, "line", names, watcher);
    } catch (...) {
        stop_idler(idle_mutex, idle_wake, serving, idler);
        throw;
    }
    stop_idler(idle_mutex, idle_wake, serving, idler);
    return watch.finish(code);
}

}  // namespace

void add_monitor_command(CLI::App &app, command_run &run) {
    auto options = std::make_shared<monitor_options>();
    auto *sub = app.add_subcommand("monitor", "A virtual serial line, as klov line makes it, that prints every frame "
                                              "crossing it: time, direction, fields, check, repeats and losses");
    add_relay_options(*sub, options->line, "a or b");
    sub->add_option("--link", options->line.link,
                    "Also make the symlinks PREFIX-a and PREFIX-b to the two devices (PREFIX.lock names their owner)");
    add_watch_options(*sub, options->watch);
    sub->footer("Example: klov monitor --link /tmp/k --baud 9600 --drop-packet b:2 --json\n"
                "  then a master opens /tmp/k-a and a slave /tmp/k-b.\n"
                "Wireshark: klov monitor --link /tmp/k --pcap line.pcap, then\n"
                "  wireshark -X lua_script:klov.lua line.pcap (not needed once the klov package is installed)");
    sub->callback([options, &run] { run = [options] { return run_monitor(*options); }; });
}

}  // namespace klov::tool
