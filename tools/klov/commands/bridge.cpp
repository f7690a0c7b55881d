// klov bridge: a real serial device and a virtual port joined, with the
// traffic between them watched as klov monitor watches a virtual line.
//
//     device (tty32) <-> bridge <-> [pty] link <-> program
//
// A program opens the link like a serial port; what it writes goes out on
// the device and what the device receives reaches the program. Each
// direction has a thread of its own, so a slow write on one never holds up
// the other, and each waits in the kernel (tty32's wait on the device,
// poll() on the pseudo-terminal) in slices of WAIT_SLICE_MS, so that a stop
// request is seen within that time. The two threads share the device:
// tty32 keeps a port's receive buffer apart from its writes, and only the
// device-to-link thread reads.
//
// Writes to the device drain before they return, so the link-to-device
// thread hands the device at most one slice's worth of bytes at its baud
// rate at a time; the rest waits in the pseudo-terminal, and a stop request
// is still seen within about two slices.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "core/errors.hpp"
#include "core/options.hpp"
#include "core/output.hpp"
#include "core/port.hpp"
#include "core/signals.hpp"
#include "pty.hpp"
#include "tty32.h"
#include "watch_output.hpp"

namespace klov::tool {

namespace {

constexpr int WAIT_SLICE_MS = 40;
// The most bytes taken from either side at a time.
constexpr std::size_t CHUNK = 4096;

struct bridge_options {
    port_settings port;
    std::string link;
    watch_options watch;
};

// The symbolic link to the virtual port, removed again at the end. An
// existing symbolic link of that name is replaced; any other file there is
// left alone and refused.
class port_link {
public:
    port_link(const std::string &path, const std::string &target) : path_(path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode))
                throw usage_error("cannot make the link " + path + ": a file of that name exists");
            ::unlink(path.c_str());
        }
        if (::symlink(target.c_str(), path.c_str()) != 0) {
            throw usage_error("cannot make the link " + path + ": " + error_text(errno));
        }
    }
    ~port_link() { ::unlink(path_.c_str()); }
    port_link(const port_link &) = delete;
    port_link &operator=(const port_link &) = delete;

private:
    std::string path_;
};

class bridge {
public:
    bridge(const serial_port &device, int baud, const line::pty_pair &link, monitor::watch &watch)
        : device_(device),
          link_(link),
          watch_(watch),
          write_chunk_(std::clamp<std::size_t>(static_cast<std::size_t>(baud) * WAIT_SLICE_MS / 10000, 1, CHUNK)) {}

    // Relays until a stop request or until a side fails; returns the
    // failure's message, if any.
    std::optional<std::string> run() {
        std::thread from_device([this] { guarded([this] { device_to_link(); }); });
        guarded([this] { link_to_device(); });
        from_device.join();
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

    // Device to program: tty32 queues what the device received; it goes to
    // the pseudo-terminal's controlling side, which the program reads.
    void device_to_link() {
        std::vector<std::uint8_t> bytes;
        bytes.reserve(CHUNK);
        while (!stopping()) {
            const std::int32_t queued = device_.wait_input(WAIT_SLICE_MS);
            if (queued <= 0) {
                // A quiet slice shows stray bytes whose run has ended.
                watch_.idle(monitor::watch::clock::now());
                continue;
            }
            const auto now = monitor::watch::clock::now();
            bytes.clear();
            for (std::int32_t i = 0; i < queued && bytes.size() < CHUNK; ++i) {
                std::int32_t cell = -1;
                if (ttyReadCommByte(device_.id(), &cell) != 1 || cell < 0) break;
                bytes.push_back(static_cast<std::uint8_t>(cell));
            }
            if (bytes.empty()) continue;
            watch_.run(now, 0, bytes);
            put_to_link(bytes);
        }
    }

    // Writes every byte to the controlling side, waiting while the
    // program's input queue is full; gives up on a stop request.
    void put_to_link(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty() && !stopping()) {
            const ssize_t n = ::write(link_.controller(), bytes.data(), bytes.size());
            if (n > 0) {
                bytes = bytes.subspan(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                throw failure("the virtual port failed: " + error_text(errno));
            }
            pollfd p{link_.controller(), POLLOUT, 0};
            ::poll(&p, 1, WAIT_SLICE_MS);
        }
    }

    // Program to device: what the program writes to the link goes out on the
    // device, the time taken when the bridge read it.
    void link_to_device() {
        std::array<std::uint8_t, CHUNK> buffer{};
        while (!stopping()) {
            pollfd p{link_.controller(), POLLIN, 0};
            const int ready = ::poll(&p, 1, WAIT_SLICE_MS);
            if (ready <= 0) continue;
            const ssize_t n = ::read(link_.controller(), buffer.data(), write_chunk_);
            if (n <= 0) {
                if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
                    throw failure("the virtual port failed: " + error_text(errno));
                }
                // EIO: no program holds the device right now; the pair keeps
                // it open, so this passes. Wait a slice before looking again.
                if (n < 0 && errno == EIO) ::poll(nullptr, 0, WAIT_SLICE_MS);
                continue;
            }
            const auto now = monitor::watch::clock::now();
            const std::span<const std::uint8_t> bytes(buffer.data(), static_cast<std::size_t>(n));
            watch_.run(now, 1, bytes);
            errno = 0;
            if (ttyWriteCommBlock(device_.id(), bytes.data(), static_cast<std::int32_t>(bytes.size())) < 0) {
                device_.throw_lost(errno);
            }
        }
    }

    const serial_port &device_;
    const line::pty_pair &link_;
    monitor::watch &watch_;
    // About one slice of line time at the device's baud rate, 10 bits a byte.
    std::size_t write_chunk_;
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::optional<std::string> problem_;
};

int run_bridge(const bridge_options &options) {
    install_stop_handlers();
    serial_port device(options.port);
    std::optional<line::pty_pair> link;
    try {
        link.emplace();
    } catch (const std::system_error &e) {
        throw usage_error(std::string("cannot create the virtual port: ") + e.code().message());
    }
    port_link named(options.link, link->device());
    live_watch watch(options.watch, {"dev>lnk", "lnk>dev"},
                     {monitor::pcap::direction::device_to_link, monitor::pcap::direction::link_to_device});
    complain("bridge ready: " + device.device() + " <-> " + options.link + " (" + link->device() + ")");

    bridge b(device, options.port.baud, *link, watch.get());
    const std::optional<std::string> problem = b.run();
    const int code = watch.finish(problem ? EXIT_FAILED : EXIT_OK);
    if (problem) {
        complain(*problem);
        return code;
    }
    return exit_code_after_stop(code);
}

}  // namespace

void add_bridge_command(CLI::App &app, command_run &run) {
    auto options = std::make_shared<bridge_options>();
    auto *sub = app.add_subcommand(
        "bridge",
        "Join a real serial device and a virtual port, relaying both ways, and print every frame between them");
    sub->add_option("DEVICE", options->port.device, "The serial device (a path, COMn, or a network line)")
        ->required()
        ->check(port_name());
    sub->add_option("--baud", options->port.baud, "Baud rate of the device")
        ->capture_default_str()
        ->transform(whole_number(BAUD_MIN, BAUD_MAX));
    add_line_options(*sub, options->port);
    sub->add_option("--link", options->link, "Path of the symbolic link to the virtual port that a program opens")
        ->required();
    add_watch_options(*sub, options->watch);
    sub->footer("Example: klov bridge /dev/ttyUSB0 --baud 9600 --link /tmp/klov-port --json\n"
                "  then a program opens /tmp/klov-port as its serial port.");
    sub->callback([options, &run] { run = [options] { return run_bridge(*options); }; });
}

}  // namespace klov::tool
