// klov bridge: a serial device joined to another end, with the traffic
// between them watched as klov monitor watches a virtual line:
//
//     device (tty32) <-> bridge <-> [pty] link <-> program     (--link)
//     device (tty32) <-> bridge <-> device (tty32)             (--to)
//
// With --link a program opens the link like a serial port; what it writes
// goes out on the device and what the device receives reaches the program.
// With --to the bridge joins two ports (COM ports, devices, network lines),
// as a cable with a tap in it would. Each direction has a thread of its
// own, so a slow write on one never holds up the other, and each waits in
// the kernel in slices of BRIDGE_SLICE_MS (bridge_end.hpp), so that a stop
// request is seen within that time. The two threads share each end: tty32
// keeps a port's receive buffer apart from its writes, and only one thread
// reads an end.
//
// Writes to a device drain before they return, so each thread hands the
// end it writes at most about one slice's worth of bytes at its baud rate
// at a time; the rest waits in the end it reads from, and a stop request is
// still seen within about two slices.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_end.hpp"
#include "commands.hpp"
#include "core/errors.hpp"
#include "core/options.hpp"
#include "core/output.hpp"
#include "core/port.hpp"
#include "core/signals.hpp"
#include "tty32.h"
#include "watch_output.hpp"

namespace klov::tool {

namespace {

// The most bytes taken from either side at a time.
constexpr std::size_t CHUNK = 4096;

struct bridge_options {
    port_settings port;
    std::string link;
    // --to: the second port, with its own rate (the first one's by default).
    port_settings to;
    bool to_baud_given = false;
};

// A serial port as an end of the bridge.
class port_end : public bridge_end {
public:
    explicit port_end(const port_settings &settings)
        : port_(settings),
          chunk_(std::clamp<std::size_t>(static_cast<std::size_t>(settings.baud) * BRIDGE_SLICE_MS / 10000, 1, CHUNK)) {
    }

    const serial_port &port() const { return port_; }

    std::size_t read(std::span<std::uint8_t> buffer) override {
        const std::int32_t queued = port_.wait_input(BRIDGE_SLICE_MS);
        std::size_t n = 0;
        for (std::int32_t i = 0; i < queued && n < buffer.size(); ++i) {
            std::int32_t cell = -1;
            if (ttyReadCommByte(port_.id(), &cell) != 1 || cell < 0) break;
            buffer[n++] = static_cast<std::uint8_t>(cell);
        }
        return n;
    }

    void write(std::span<const std::uint8_t> bytes, const std::function<bool()> &) override {
        errno = 0;
        if (ttyWriteCommBlock(port_.id(), bytes.data(), static_cast<std::int32_t>(bytes.size())) < 0) {
            port_.throw_lost(errno);
        }
    }

    // About one slice of line time at the port's baud rate, 10 bits a byte.
    std::size_t write_chunk() const override { return chunk_; }

private:
    serial_port port_;
    std::size_t chunk_;
};

class bridge {
public:
    bridge(bridge_end &first, bridge_end &second, live_watch &watch) : first_(first), second_(second), watch_(watch) {}

    // Relays until a stop request or until a side fails; returns the
    // failure's message, if any.
    std::optional<std::string> run() {
        std::thread from_first([this] { guarded([this] { relay(first_, second_, 0); }); });
        guarded([this] { relay(second_, first_, 1); });
        from_first.join();
        return problem_;
    }

private:
    bool stopping() const { return stop_requested() || failed_.load(std::memory_order_acquire); }

    template <typename F>
    void guarded(F f) {
        try {
            f();
        } catch (const std::exception &e) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!problem_) problem_ = e.what();
            failed_.store(true, std::memory_order_release);
        }
    }

    // What one end receives goes out on the other, the time taken when the
    // bridge read it; source is the watch's side of that direction.
    void relay(bridge_end &from, bridge_end &to, std::size_t source) {
        std::array<std::uint8_t, CHUNK> buffer{};
        const std::size_t chunk = std::min(CHUNK, to.write_chunk());
        const std::function<bool()> stop = [this] { return stopping(); };
        while (!stopping()) {
            const std::size_t n = from.read(std::span(buffer).first(chunk));
            if (n == 0) {
                // A quiet slice shows stray bytes whose run has ended.
                watch_.idle(monitor::watch::clock::now());
                continue;
            }
            const auto bytes = std::span<const std::uint8_t>(buffer.data(), n);
            watch_.run(monitor::watch::clock::now(), source, bytes);
            to.write(bytes, stop);
        }
    }

    bridge_end &first_;
    bridge_end &second_;
    live_watch &watch_;
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::optional<std::string> problem_;
};

int run_bridge(const bridge_options &options, const watch_options &watch_given) {
    check_capture_paths({{"--capture", watch_given.capture}, {"--pcap", watch_given.pcap}},
                        {{"the device", options.port.device}, {"the link", options.link}, {"--to", options.to.device}});
    install_stop_handlers();
    // A link is cleaned up like a line's: a closed terminal (SIGHUP) ends
    // the bridge in order, exit 129, instead of killing it with the link
    // left behind.
    if (!options.link.empty()) install_hangup_handler();
    // The device's rate sets the gap within which its bytes are one record.
    watch_options watching = watch_given;
    watching.pcap_gap = monitor::pcap::run_joiner::gap_for(options.port.baud, 10);
    port_end device(options.port);
    std::unique_ptr<bridge_end> other;
    std::string ready;
    std::optional<live_watch> watch;
    if (options.link.empty()) {
        port_settings to = options.to;
        if (!options.to_baud_given) to.baud = options.port.baud;
        other = std::make_unique<port_end>(to);
        watch.emplace(watching, monitor::side_names{"a->b", "b->a"},
                      std::vector{monitor::pcap::direction::a_to_b, monitor::pcap::direction::b_to_a});
        ready = device.port().device() + " <-> " + to.device;
    } else {
        std::string link_device;
        other = make_link_end(options.link, link_device);
        watch.emplace(watching, monitor::side_names{"dev>lnk", "lnk>dev"},
                      std::vector{monitor::pcap::direction::device_to_link, monitor::pcap::direction::link_to_device});
        ready = device.port().device() + " <-> " + options.link + " (" + link_device + ")";
    }
    complain("bridge ready: " + ready);

    bridge b(device, *other, *watch);
    const std::optional<std::string> problem = b.run();
    const int code = watch->finish(problem ? EXIT_FAILED : EXIT_OK);
    if (problem) {
        complain(*problem);
        return code;
    }
    return exit_code_after_stop(code);
}

}  // namespace

void add_bridge_command(CLI::App &app, command_run &run) {
    auto options = std::make_shared<bridge_options>();
    auto watching = std::make_shared<watch_options>();
    auto *sub =
        app.add_subcommand("bridge", "Join a real serial device and a virtual port (--link) or another port (--to), "
                                     "relaying both ways, and print every frame between them");
    sub->add_option("DEVICE", options->port.device, "The serial device (a path, COMn, or a network line)")
        ->required()
        ->check(port_name());
    sub->add_option("--baud", options->port.baud, "Baud rate of the device")
        ->capture_default_str()
        ->transform(whole_number(BAUD_MIN, BAUD_MAX));
    add_line_options(*sub, options->port);
    auto *link = sub->add_option("--link", options->link,
                                 "Path of the symbolic link to the virtual port that a program opens (not on Windows)");
    auto *to = sub->add_option("--to", options->to.device,
                               "The other port to join DEVICE to: a path, COMn, or rfc2217://HOST:PORT or "
                               "socket://HOST:PORT")
                   ->check(port_name());
    auto *to_baud = sub->add_option("--to-baud", options->to.baud, "Baud rate of the --to port (default: --baud)")
                        ->transform(whole_number(BAUD_MIN, BAUD_MAX))
                        ->needs(to);
    link->excludes(to);
    add_watch_options(*sub, *watching);
    sub->footer("Example: klov bridge /dev/ttyUSB0 --baud 9600 --link /tmp/klov-port --json\n"
                "  then a program opens /tmp/klov-port as its serial port.\n"
                "Example: klov bridge COM3 --baud 9600 --to COM12\n"
                "Example: klov bridge COM3 --baud 9600 --to rfc2217://gateway:4001 --pcap line.pcap");
    sub->callback([options, watching, link, to, to_baud, &run] {
        if (link->count() == 0 && to->count() == 0) throw usage_error("bridge: give --link PATH or --to PORT");
        options->to_baud_given = to_baud->count() > 0;
        // The --to port takes the line settings of the device.
        options->to.mode = options->port.mode;
        run = [options, watching] { return run_bridge(*options, *watching); };
    });
}

}  // namespace klov::tool
