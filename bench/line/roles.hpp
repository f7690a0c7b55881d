// The roles of the line benchmark: each runs in its own process, started by
// the driver with its options on the command line, opens its end of the
// virtual line, runs its exchanges and reports its figures on standard
// output as "key value" lines, ending with "done".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace klov::bench {

constexpr std::int32_t ADDRESS = 1;
// A Modbus read of holding registers returns at most 125 registers.
constexpr int MAX_MODBUS_REGISTERS = 125;
// A process that has not finished by then is stuck; it ends itself.
constexpr unsigned ALARM_SECONDS = 600;

struct options {
    std::string role;
    std::string device;
    int payload = 16;
    int answer = -1;  // bytes of the slave's answer; -1 echoes the payload
    int count = 1000;
    int warmup = 100;
    std::int32_t baud = 115200;
    std::uint32_t timeout_ms = 1000;
    std::vector<std::int32_t> addresses{ADDRESS};  // a master cycles through them; a slave serves the first
    // klov32 roles on a paced line open their port with TTY32_LINE_TIME, so
    // that a write takes the bytes' time as on a UART.
    bool line_time = false;
};

// The command-line arguments that give a role these options.
std::vector<std::string> role_arguments(const options &o);
// Reads them back; ends the program with 2 on a bad argument.
options parse_options(int argc, char **argv);

// Ordinary data without DLE bytes, the same in every process.
std::vector<std::uint8_t> payload_bytes(int length);

// The registers a Modbus read carries for a workload: as many as the klov32
// slave answers bytes, at most 125.
int modbus_registers(int payload, int answer);

int klov_slave(const options &o);
int klov_master(const options &o);
// A thread and a line context per device of the comma-separated
// o.device; o.count exchanges on each line.
int klov_lines_master(const options &o);
// The same lines from one thread: an epoll loop, sends that do not wait.
int klov_poll_master(const options &o);
int raw_slave(const options &o);
int raw_master(const options &o);
int modbus_server(const options &o);
int modbus_client(const options &o);

// ---- what the roles share -------------------------------------------------

double now_seconds();
double cpu_seconds();

// Heap allocations are counted only inside the library's calls.
template <typename Fn>
auto in_library(Fn &&fn);

// What every role reports about its measured stretch: wall and CPU time,
// system calls, and the allocations made inside the library's calls.
struct measure {
    double wall = 0;
    double cpu = 0;
    void begin();
    void end();
    void print(int exchanges) const;
};

void say(const char *line);

// A responder, after its results, waits until the driver closes its input,
// so that its port stays open until the last answer has been taken.
void wait_for_driver();

}  // namespace klov::bench

#include "counting.h"

template <typename Fn>
auto klov::bench::in_library(Fn &&fn) {
    klov_bench_count_allocations(1);
    auto result = fn();
    klov_bench_count_allocations(0);
    return result;
}
