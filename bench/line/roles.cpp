/*
 * Passes options between the driver and its role processes, and gives the roles their clocks,
 * counters and output. role_arguments writes the options as flag and value pairs and parse_options
 * reads the same flags back, so a new option has to be added to both. A role brackets its measured
 * stretch with measure::begin and measure::end and then prints. The system call and allocation
 * counts live in process-wide counters outside measure, so only one stretch can be measured at a
 * time.
 */
#include "roles.hpp"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "counting.h"
#include "options.hpp"

namespace klov::bench {

std::vector<std::string> role_arguments(const options &o) {
    // Addresses 1, 2 and 7 travel as the single argument "1,2,7", which parse_options splits at
    // the commas.
    std::string addresses;
    for (const std::int32_t a : o.addresses) {
        if (!addresses.empty()) addresses += ',';
        addresses += std::to_string(a);
    }
    return {"--role",      o.role,
            "--device",    o.device,
            "--payload",   std::to_string(o.payload),
            "--answer",    std::to_string(o.answer),
            "--count",     std::to_string(o.count),
            "--warmup",    std::to_string(o.warmup),
            "--baud",      std::to_string(o.baud),
            "--timeout",   std::to_string(o.timeout_ms),
            "--addresses", addresses,
            "--line-time", o.line_time ? "1" : "0"};
}

namespace {

[[noreturn]] void bad_option(const std::string &what) {
    std::fprintf(stderr, "klov_bench_line: %s\n", what.c_str());
    std::exit(2);
}

}  // namespace

options parse_options(int argc, char **argv) {
    options o;
    klov::proc::read_options(argc, argv, bad_option, [&](const std::string &flag, const auto &value) {
        if (flag == "--role") {
            o.role = value();
        } else if (flag == "--device") {
            o.device = value();
        } else if (flag == "--payload") {
            o.payload = std::atoi(value().c_str());
        } else if (flag == "--answer") {
            o.answer = std::atoi(value().c_str());
        } else if (flag == "--count") {
            o.count = std::atoi(value().c_str());
        } else if (flag == "--warmup") {
            o.warmup = std::atoi(value().c_str());
        } else if (flag == "--baud") {
            o.baud = std::atoi(value().c_str());
        } else if (flag == "--timeout") {
            o.timeout_ms = static_cast<std::uint32_t>(std::atol(value().c_str()));
        } else if (flag == "--addresses") {
            // The default already holds ADDRESS; without the clear, "2,7" would give 1, 2, 7.
            o.addresses.clear();
            std::stringstream list(value());
            std::string item;
            while (std::getline(list, item, ',')) {
                o.addresses.push_back(static_cast<std::int32_t>(std::atoi(item.c_str())));
            }
        } else if (flag == "--line-time") {
            o.line_time = value() == "1";
        } else if (flag == "--smoke" || flag == "--timeouts" || flag == "--event-loop") {
            // The driver's options; a role never gets them.
        } else {
            // An unknown flag is refused here rather than ignored.
            return false;
        }
        return true;
    });
    return o;
}

// A fixed seed makes both ends generate identical bytes, and a shorter payload is a prefix of a
// longer one. A 0x10 is drawn again, so the length stays exact.
std::vector<std::uint8_t> payload_bytes(int length) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    std::uint32_t state = 977;
    for (auto &b : bytes) {
        do {
            state = state * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(state >> 16);
        } while (b == 0x10);
    }
    return bytes;
}

// Rounds an odd byte count up to whole registers: 16 bytes give 8, while 253 give 127, cut to 125.
int modbus_registers(int payload, int answer) {
    const int bytes = answer < 0 ? payload : answer;
    return std::min((bytes + 1) / 2, MAX_MODBUS_REGISTERS);
}

double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// wall and cpu hold the starting readings until end() turns them into differences.
void measure::begin() {
    klov_bench_reset_counts();
    klov_bench_count_syscalls(1);
    wall = now_seconds();
    cpu = cpu_seconds();
}

void measure::end() {
    wall = now_seconds() - wall;
    cpu = cpu_seconds() - cpu;
    klov_bench_count_syscalls(0);
}

void measure::print(int exchanges) const {
    std::printf("exchanges %d\nwall %.9f\ncpu %.9f\nsyscalls %lu\nallocations %lu\n", exchanges, wall, cpu,
                klov_bench_syscalls_total(), klov_bench_allocations());
}

// Flushed at once, since output to a pipe would otherwise sit in the buffer.
void say(const char *line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Input bytes are discarded; end of file or a read error ends the wait.
void wait_for_driver() {
    char c = 0;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
}

}  // namespace klov::bench
