// The runs of the line benchmark's driver: one pair of roles, the klov
// tools, the pacing of the line, the bus.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "relay.hpp"

namespace klov::bench {

// One workload of the exchange rows.
struct workload {
    int payload;  // the master's request
    int answer;   // the slave's answer; -1 echoes the request
};

struct run_figures {
    double seconds_per_exchange = 0;  // from the master's wall clock
    double cpu_per_exchange = 0;      // CPU seconds of both processes
    double syscalls = 0;              // per exchange, both processes
    double allocations = 0;           // both processes, inside the library's calls
    double turnaround_us = 0;         // median, last request byte to first answer byte
    double resident_kib = 0;          // run_lines: the masters' resident memory
    int exchanges = 0;
    int failures = 0;
    int retries = 0;
};

struct pacing_figures {
    double per_byte_us = 0;
    double character_us = 0;
};

// `protocol` is klov, raw or modbus; baud 0 is the unpaced line.
run_figures run_pair(const std::string &self, const std::string &protocol, const workload &w, int count, int warmup,
                     std::int64_t baud, std::uint32_t timeout_ms = 1000);
// klov slave --echo and klov master --count N --stats, as a user runs them.
run_figures run_tools(const std::string &tool, const workload &w, int count, std::int64_t baud);
pacing_figures measure_pacing(std::int64_t baud, std::size_t bytes);

// How late the paced relay hands bytes on: a stream of `bytes` from one side
// to the other, and the relay thread's CPU while they flow and over `idle`
// afterwards, as a fraction of a core.
struct lateness_run {
    line::lateness_figures late;
    double busy_core = 0;
    double idle_core = 0;
};
lateness_run measure_lateness(std::int64_t baud, std::size_t bytes, std::chrono::milliseconds idle);
// A master and three slaves (addresses 1, 2, 7) on a paced bus with echo;
// count and warmup are multiples of 3.
run_figures run_bus(const std::string &self, const workload &w, int count, int warmup, std::int64_t baud);

// How the masters of run_lines are laid out: one process with a thread and
// a line context per line, one process with one thread polling every line
// (epoll), or a single-line master process per line.
enum class lines_layout { threads, poll, processes };

// `lines` paced lines with a klov-slave process on each, driven as layout
// says. The figures are the masters': seconds_per_exchange is the time from
// the go, given to every master once all have warmed up, until the last line
// is done, over the exchanges of all lines; cpu_per_exchange the masters' CPU
// time over all their exchanges; resident_kib the masters' resident memory
// at the end, all processes together.
run_figures run_lines(const std::string &self, std::size_t lines, lines_layout layout, int count, int warmup,
                      std::int64_t baud);

// The bytes of a klov32 data packet with this payload.
std::size_t packet_length(int payload);
double wire_seconds(std::size_t bytes, std::int64_t baud);

// Prints every row and note; 0 when it could measure.
int drive(const std::string &self, const std::string &tool, bool smoke);
// Only the rows of one thread polling many lines, with their note.
int drive_event_loop(const std::string &self, bool smoke);

// For each rate and payload of the paced rows, the smallest response
// timeout with which `exchanges` exchanges (fewer at 9600 baud, where each
// takes long) make no retransmission, found by bisection; prints a markdown
// table.
int find_timeouts(const std::string &self, int exchanges);

}  // namespace klov::bench
