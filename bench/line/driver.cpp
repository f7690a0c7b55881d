// The driver of the line benchmark: makes a virtual line for every run,
// starts the two roles (this program again, with --role) or the klov tools
// on it, and prints the rows. Figures:
//
// - Unpaced rows: exchanges per second of klov32 against the raw ping-pong
//   and libmodbus RTU, and CPU time per exchange: the overhead per exchange
//   that the paced rows hide.
// - Paced rows (9600, 115 200 and 921 600 baud; 16- and 253-byte payloads
//   echoed): efficiency, the time the exchange's bytes need on the wire
//   divided by the time per exchange, for the library, the raw ping-pong,
//   libmodbus RTU (its own bytes on the wire) and the klov tools as a user
//   runs them; turnaround, the microseconds from the last byte of a request
//   on the wire to the first byte of its reply, taken from the line's tap;
//   CPU time per exchange of both processes.
// - The pacing itself: 10 000 bytes at 9600 baud, the time per byte against
//   the character time.
// - A bus row: a master and three slaves on a paced bus with echo.
#include <klov32.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "driver.hpp"
#include "pty.hpp"
#include "relay.hpp"
#include "report.hpp"
#include "roles.hpp"

namespace klov::bench {

namespace {

using report_lines = std::map<std::string, double>;
using clock_type = std::chrono::steady_clock;

constexpr std::chrono::milliseconds CHILD_BOUND = std::chrono::seconds(ALARM_SECONDS);

std::unique_ptr<proc::child> spawn_role(const std::string &self, const options &o) {
    return std::make_unique<proc::child>(self, role_arguments(o));
}

// Reads "key value" lines up to the line "until".
report_lines read_until(proc::child &child, const char *until, const std::string &role) {
    report_lines report;
    while (const auto line = child.next_line(CHILD_BOUND)) {
        if (*line == until) {
            return report;
        }
        const std::size_t space = line->find(' ');
        if (space != std::string::npos) {
            report[line->substr(0, space)] = std::strtod(line->c_str() + space + 1, nullptr);
        }
    }
    std::fprintf(stderr, "%s ended before it said \"%s\"\n", role.c_str(), until);
    std::exit(1);
}

int end_role(proc::child &child) {
    child.close_input();
    return child.wait(CHILD_BOUND).value_or(128);
}

// When each run of bytes went on the wire, and from which side, as the tap
// saw it; turnarounds are taken from it after the relay stopped.
struct wire_log {
    struct run {
        std::size_t source;
        clock_type::time_point time;
        std::size_t bytes;
    };
    std::vector<run> runs;

    void attach(line::relay &relay) {
        runs.reserve(1 << 20);
        relay.set_tap([this](const line::tap_run &r) { runs.push_back({r.source, r.time, r.bytes.size()}); });
    }

    // The median time from the last byte from port 0 to the first byte from
    // another port after it, less one character time (the tap sees a byte
    // when it has crossed the wire), skipping the first `skip`.
    double median_turnaround_us(std::int64_t character_ns, std::size_t skip) const {
        std::vector<double> samples;
        std::size_t seen = 0;
        for (std::size_t i = 1; i < runs.size(); ++i) {
            if (runs[i - 1].source == 0 && runs[i].source != 0) {
                if (seen++ < skip) {
                    continue;
                }
                const double us = std::chrono::duration<double, std::micro>(runs[i].time - runs[i - 1].time).count() -
                                  static_cast<double>(character_ns) / 1000.0;
                samples.push_back(us);
            }
        }
        if (samples.empty()) {
            return 0;
        }
        std::sort(samples.begin(), samples.end());
        return samples[samples.size() / 2];
    }
};

std::int64_t character_ns(std::int64_t baud) { return baud == 0 ? 0 : 10'000'000'000LL / baud; }

}  // namespace

run_figures run_pair(const std::string &self, const std::string &protocol, const workload &w, int count, int warmup,
                     std::int64_t baud, std::uint32_t timeout_ms) {
    line::virtual_line line({}, baud, 10);
    wire_log wire;
    wire.attach(line);
    line.start();
    options responder;
    responder.role = protocol + "-slave";
    responder.device = line.device_b();
    responder.payload = w.payload;
    responder.answer = w.answer;
    responder.count = count;
    responder.warmup = warmup;
    responder.baud = static_cast<std::int32_t>(baud == 0 ? 115200 : baud);
    responder.timeout_ms = timeout_ms;
    responder.line_time = baud != 0;
    options initiator = responder;
    initiator.role = protocol + "-master";
    initiator.device = line.device_a();
    const auto slave = spawn_role(self, responder);
    read_until(*slave, "ready", responder.role);
    const auto master = spawn_role(self, initiator);
    const report_lines m = read_until(*master, "done", initiator.role);
    const report_lines s = read_until(*slave, "done", responder.role);
    if (end_role(*master) != 0 || end_role(*slave) != 0) {
        std::fprintf(stderr, "the %s processes failed\n", protocol.c_str());
        std::exit(1);
    }
    line.stop();
    run_figures run;
    run.exchanges = static_cast<int>(m.at("exchanges"));
    run.seconds_per_exchange = m.at("wall") / run.exchanges;
    run.cpu_per_exchange = (m.at("cpu") + s.at("cpu")) / run.exchanges;
    run.syscalls = (m.at("syscalls") + s.at("syscalls")) / run.exchanges;
    run.allocations = m.at("allocations") + s.at("allocations");
    run.failures = static_cast<int>(m.at("failures"));
    run.retries = static_cast<int>(m.at("retries"));
    run.turnaround_us = wire.median_turnaround_us(character_ns(baud), static_cast<std::size_t>(warmup));
    return run;
}

run_figures run_tools(const std::string &tool, const workload &w, int count, std::int64_t baud) {
    line::virtual_line line({}, baud, 10);
    wire_log wire;
    wire.attach(line);
    line.start();
    const std::string rate = std::to_string(baud == 0 ? 115200 : baud);
    proc::child slave(tool, {"slave", "--port", line.device_b(), "--baud", rate, "--address", "1", "--echo"});
    if (!slave.next_line(CHILD_BOUND)) {
        std::fprintf(stderr, "klov slave did not start\n");
        std::exit(1);
    }
    std::string hex;
    for (const std::uint8_t b : payload_bytes(w.payload)) {
        std::array<char, 4> digits{};
        std::snprintf(digits.data(), digits.size(), "%02X ", b);
        hex += digits.data();
    }
    proc::child master(tool, {"master", "--port", line.device_a(), "--baud", rate, "--address", "1", "--count",
                              std::to_string(count), "--stats", "--data", hex});
    // Both outputs are read as they come: a slave whose output pipe filled
    // up would stop answering.
    proc::pump(
        {&master, &slave}, [&] { return master.ended(); }, CHILD_BOUND);
    std::optional<std::string> stats;
    for (const std::string &said : master.lines()) {
        if (said.rfind("stats: ", 0) == 0) {
            stats = said;
        }
    }
    const int master_exit = master.wait(CHILD_BOUND).value_or(-1);
    slave.signal(SIGTERM);
    proc::pump(
        {&slave}, [&] { return slave.ended(); }, CHILD_BOUND);
    slave.wait(CHILD_BOUND);
    line.stop();
    // "stats: N exchanges in X s, ..., R retransmissions, F failed"; a run
    // with failures is reported as such, not dropped.
    int done = 0;
    double seconds = 0;
    if (!stats || std::sscanf(stats->c_str(), "stats: %d exchanges in %lf s", &done, &seconds) != 2 || done != count) {
        std::fprintf(stderr, "the klov tools failed: exit %d, %s\n", master_exit, stats.value_or("no stats").c_str());
        std::exit(1);
    }
    const std::size_t failed_at = stats->rfind(", ");
    const int failed = failed_at == std::string::npos ? 0 : std::atoi(stats->c_str() + failed_at + 2);
    run_figures run;
    run.exchanges = done;
    run.seconds_per_exchange = seconds / done;
    // The processes' whole CPU time, their start included.
    run.cpu_per_exchange = (master.cpu_seconds() + slave.cpu_seconds()) / done;
    run.turnaround_us = wire.median_turnaround_us(character_ns(baud), 0);
    run.failures = failed;
    return run;
}

namespace {

// Writes data into one end of a paced line and reads the other end until
// every byte came, or a minute more than the bytes' line time has passed.
// Returns the number of bytes read.
std::size_t send_through_line(int a, int b, const std::vector<std::uint8_t> &data, std::int64_t baud) {
    std::thread writer([&] { line::write_all(a, data); });
    std::size_t got = 0;
    std::array<std::uint8_t, 4096> chunk{};
    const auto give_up = clock_type::now() + std::chrono::seconds(60) +
                         std::chrono::nanoseconds(character_ns(baud) * static_cast<std::int64_t>(data.size()));
    while (got < data.size() && clock_type::now() < give_up) {
        pollfd entry{b, POLLIN, 0};
        if (poll(&entry, 1, 100) == 1) {
            const ssize_t n = read(b, chunk.data(), chunk.size());
            got += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }
    writer.join();
    return got;
}

}  // namespace

pacing_figures measure_pacing(std::int64_t baud, std::size_t bytes) {
    line::virtual_line line({}, baud, 10);
    wire_log wire;
    wire.attach(line);
    line.start();
    const int a = line::open_raw(line.device_a());
    const int b = line::open_raw(line.device_b());
    std::vector<std::uint8_t> data(bytes, 0x55);
    send_through_line(a, b, data, baud);
    close(a);
    close(b);
    line.stop();
    pacing_figures f;
    f.character_us = static_cast<double>(character_ns(baud)) / 1000.0;
    // From the first byte to the last: bytes - 1 character times.
    std::size_t counted = 0;
    clock_type::time_point first{};
    clock_type::time_point last{};
    for (const auto &r : wire.runs) {
        if (counted == 0) {
            first = r.time;
        }
        counted += r.bytes;
        last = r.time;
    }
    if (counted != bytes) {
        std::fprintf(stderr, "the paced line delivered %zu of %zu bytes\n", counted, bytes);
        std::exit(1);
    }
    f.per_byte_us = std::chrono::duration<double, std::micro>(last - first).count() / static_cast<double>(bytes - 1);
    return f;
}

lateness_run measure_lateness(std::int64_t baud, std::size_t bytes, std::chrono::milliseconds idle) {
    line::virtual_line line({}, baud, 10);
    line::lateness_histogram lateness;
    line.set_delivery_observer(&lateness);
    line.start();
    const int a = line::open_raw(line.device_a());
    const int b = line::open_raw(line.device_b());
    std::vector<std::uint8_t> data(bytes, 0x55);
    const auto began = clock_type::now();
    const std::int64_t cpu_began = line::thread_cpu_ns(line.background_thread());
    const std::size_t got = send_through_line(a, b, data, baud);
    const double busy_s = std::chrono::duration<double>(clock_type::now() - began).count();
    const std::int64_t cpu_busy = line::thread_cpu_ns(line.background_thread());
    std::this_thread::sleep_for(idle);
    const std::int64_t cpu_idle = line::thread_cpu_ns(line.background_thread());
    close(a);
    close(b);
    // The relay counts a byte just after it handed it on: once stopped, it
    // has counted every one (before, on a loaded machine, the last may be
    // missing).
    line.stop();
    lateness_run r;
    r.late = lateness.figures();
    if (got != bytes || r.late.bytes != bytes) {
        std::fprintf(stderr, "the paced line delivered %zu of %zu bytes\n", got, bytes);
        std::exit(1);
    }
    r.busy_core = static_cast<double>(cpu_busy - cpu_began) / 1e9 / busy_s;
    r.idle_core = static_cast<double>(cpu_idle - cpu_busy) / 1e9 / std::chrono::duration<double>(idle).count();
    return r;
}

run_figures run_bus(const std::string &self, const workload &w, int count, int warmup, std::int64_t baud) {
    const std::vector<std::int32_t> addresses{1, 2, 7};
    line::relay_settings settings;
    settings.shape = line::topology::bus;
    settings.ports = 1 + addresses.size();
    settings.echo = true;
    settings.baud = baud;
    line::relay bus(settings);
    bus.start();
    std::vector<std::unique_ptr<proc::child>> slaves;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        options o;
        o.role = "klov-slave";
        o.device = bus.device(i + 1);
        o.payload = w.payload;
        o.answer = w.answer;
        // Every slave gets a third of the exchanges.
        o.count = count / static_cast<int>(addresses.size());
        o.warmup = warmup / static_cast<int>(addresses.size());
        o.baud = static_cast<std::int32_t>(baud);
        o.line_time = true;
        o.addresses = {addresses[i]};
        slaves.push_back(spawn_role(self, o));
        read_until(*slaves.back(), "ready", o.role);
    }
    options o;
    o.role = "klov-master";
    o.device = bus.device(0);
    o.payload = w.payload;
    o.answer = w.answer;
    o.count = count;
    o.warmup = warmup;
    o.baud = static_cast<std::int32_t>(baud);
    o.line_time = true;
    o.addresses = addresses;
    const auto master = spawn_role(self, o);
    const report_lines m = read_until(*master, "done", o.role);
    for (auto &slave : slaves) {
        read_until(*slave, "done", "klov-slave");
    }
    if (end_role(*master) != 0) {
        std::exit(1);
    }
    for (auto &slave : slaves) {
        end_role(*slave);
    }
    bus.stop();
    run_figures run;
    run.exchanges = static_cast<int>(m.at("exchanges"));
    run.seconds_per_exchange = m.at("wall") / run.exchanges;
    run.failures = static_cast<int>(m.at("failures"));
    run.retries = static_cast<int>(m.at("retries"));
    return run;
}

run_figures run_lines(const std::string &self, std::size_t lines, lines_layout layout, int count, int warmup,
                      std::int64_t baud) {
    const bool one_process = layout != lines_layout::processes;
    std::vector<std::unique_ptr<line::virtual_line>> wires;
    std::vector<std::unique_ptr<proc::child>> slaves;
    options o;
    o.payload = 16;
    o.count = count;
    o.warmup = warmup;
    o.baud = static_cast<std::int32_t>(baud);
    o.line_time = true;
    for (std::size_t i = 0; i < lines; ++i) {
        wires.push_back(std::make_unique<line::virtual_line>(line::faults{}, baud, 10));
        wires.back()->start();
        options slave = o;
        slave.role = "klov-slave";
        slave.device = wires.back()->device_b();
        slaves.push_back(spawn_role(self, slave));
        read_until(*slaves.back(), "ready", slave.role);
    }
    std::vector<options> masters;
    for (std::size_t i = 0; i < lines; ++i) {
        if (one_process && i > 0) {
            masters.back().device += "," + wires[i]->device_a();
            continue;
        }
        options master = o;
        master.role = layout == lines_layout::poll ? "klov-poll-master" : "klov-lines-master";
        master.device = wires[i]->device_a();
        masters.push_back(master);
    }
    std::vector<std::unique_ptr<proc::child>> running;
    for (const options &m : masters) running.push_back(spawn_role(self, m));
    // Every master has warmed its lines up before any is given the go: the
    // measured stretches begin together.
    for (auto &master : running) read_until(*master, "warm", "klov-lines-master");
    for (auto &master : running) master->send_line("go");
    run_figures run;
    double start = 0;
    double end = 0;
    double cpu = 0;
    for (auto &master : running) {
        const report_lines m = read_until(*master, "done", "klov-lines-master");
        run.exchanges += static_cast<int>(m.at("exchanges"));
        start = start == 0 ? m.at("start") : std::min(start, m.at("start"));
        end = std::max(end, m.at("end"));
        cpu += m.at("cpu");
        run.resident_kib += m.at("rss");
        run.failures += static_cast<int>(m.at("failures"));
        run.retries += static_cast<int>(m.at("retries"));
    }
    for (auto &master : running) {
        if (end_role(*master) != 0) {
            std::fprintf(stderr, "a klov-lines-master process failed\n");
            std::exit(1);
        }
    }
    for (auto &slave : slaves) {
        read_until(*slave, "done", "klov-slave");
        end_role(*slave);
    }
    for (auto &wire : wires) wire->stop();
    run.seconds_per_exchange = (end - start) / run.exchanges;
    run.cpu_per_exchange = cpu / run.exchanges;
    return run;
}

std::size_t packet_length(int payload) {
    const std::vector<std::uint8_t> bytes = payload_bytes(payload);
    std::array<std::uint8_t, KLOV_PACKET_MAX> out{};
    return static_cast<std::size_t>(
        klov_make_packet(ADDRESS, TYPE_DATA, 1, bytes.data(), payload, out.data(), KLOV_PACKET_MAX));
}

double wire_seconds(std::size_t bytes, std::int64_t baud) {
    return static_cast<double>(bytes) * static_cast<double>(character_ns(baud)) * 1e-9;
}

}  // namespace klov::bench
