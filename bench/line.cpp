// Exchanges between a master process and a slave process over a virtual
// serial line (two pseudo-terminals joined by a relay thread): klov32 beside
// a raw ping-pong of the same packet bytes (plain write/read/poll, no
// library) and beside libmodbus RTU reading holding registers, all over the
// same kind of line in the same run. The slave either echoes the payload or,
// like a Modbus read, answers a short request with a long fixed answer. Each
// process reports its CPU time, its system calls and the heap allocations
// made inside the library's calls.
//
// Without arguments the program is the driver: it makes the line, starts the
// two processes (itself again, with --role) and prints the table rows.
#include <klov32.h>
#include <modbus.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <tty32.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "counting.h"
#include "child.hpp"
#include "pty.hpp"
#include "relay.hpp"
#include "report.hpp"

namespace {

using klov::bench::fail;

// Used by all three protocols: as the klov32 slave address, inside the raw packets and as the
// Modbus slave number.
constexpr std::int32_t kAddress = 1;
// Given to klov_send_data, and also the longest single wait in read_exactly.
constexpr std::uint32_t kTimeoutMs = 1000;
constexpr std::int32_t kRetries = 2;
constexpr std::int32_t kWaitMs = 100;
constexpr int kBaud = 115200;
// A Modbus read of holding registers returns at most 125 registers.
constexpr int kMaxModbusRegisters = 125;
// A process that has not finished by then is stuck; it ends itself.
constexpr unsigned kAlarmSeconds = 120;

// run_pair fills this by position, so the order of the members matters. spawn turns each member
// into a command-line option, and main in the child reads it back; a new member needs a change in
// all three places.
struct Options {
    std::string role;
    std::string device;
    int payload = 16;
    int answer = -1;  // bytes of the slave's answer; -1 echoes the payload
    int count = 1000;
    int warmup = 100;
};

// The monotonic clock does not jump when the system time is set. Its start is arbitrary, so only
// differences between two readings mean anything.
double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// User plus system time of the whole process, all threads included, unlike the system call counts,
// which belong to one thread.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Ordinary data without DLE bytes, the same in every process.
std::vector<std::uint8_t> payload_bytes(int length) {
    // length must not be negative, because it is converted to an unsigned size; an answer of -1
    // has to be handled before the call. The fixed seed lets master and slave build the same bytes
    // independently, and a shorter payload is a prefix of a longer one.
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

// Heap allocations are counted only inside the library's calls.
template <typename Fn>
auto in_library(Fn &&fn) {
    // fn must return a value, since its result is stored while counting is switched off again.
    // Counting is switched off rather than put back to its former state, so these calls must not
    // be nested.
    klov_bench_count_allocations(1);
    auto result = fn();
    klov_bench_count_allocations(0);
    return result;
}

// What every process reports about its measured stretch.
struct Measure {
    // Between begin and end, wall and cpu hold the starting readings; end replaces them with the
    // elapsed time. Starting at 100.0 s and ending at 102.5 s leaves wall at 2.5. So print gives
    // useful figures only after end.
    double wall = 0;
    double cpu = 0;

    // The reset drops what the warm-up and the initialization counted. The clocks are read last,
    // so that this preparation stays outside the measured time.
    void begin() {
        klov_bench_reset_counts();
        klov_bench_count_syscalls(1);
        wall = now_seconds();
        cpu = cpu_seconds();
    }

    // Reads the clocks first, so that the rest of the clean-up is not timed. The results must be
    // printed after this, or their output would be charged to the exchanges.
    void end() {
        wall = now_seconds() - wall;
        cpu = cpu_seconds() - cpu;
        klov_bench_count_syscalls(0);
    }

    // One "key value" pair per line, the form read_until parses; run_pair looks the figures up by
    // these keys.
    void print(int exchanges) const {
        std::printf("exchanges %d\nwall %.9f\ncpu %.9f\nsyscalls %lu\nallocations %lu\n", exchanges, wall, cpu,
                    klov_bench_syscalls_total(), klov_bench_allocations());
    }
};

// Output that does not go to a terminal is buffered in full. Without the flush the driver could
// wait for "ready" while the line still sat in the buffer.
void say(const char *line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// A responder, after its results, waits until the driver closes its input,
// so that its port stays open until the last answer has been taken.
void wait_for_driver() {
    // Any bytes that arrive are thrown away. read returns 0 once end_role has closed the other
    // end, and an error ends the wait as well.
    char c = 0;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
}

// ---- klov32 -------------------------------------------------------------

int klov_slave(const Options &o) {
    const std::int32_t port = ttyOpenPort(o.device.c_str(), kBaud);
    if (port < 0) {
        fail("ttyOpenPort");
    }
    in_library([&] { return klov_slave_initialize(port, kAddress); });
    // An answer of -1 becomes an empty vector, which the echo branch below does not use.
    const std::vector<std::uint8_t> answer = payload_bytes(std::max(o.answer, 0));
    // The driver starts the master only after this line, so the port must be open and the slave
    // initialized by now.
    say("ready");
    std::array<std::uint8_t, 512> buffer{};
    Measure m;
    int delivered = 0;
    // Counts delivered requests, not rounds of the loop: a round without a request changes
    // nothing.
    while (delivered < o.warmup + o.count) {
        // Until the first measured request is delivered this holds in every round, so the
        // measurement starts afresh each time, and idle rounds before that request are not
        // charged.
        if (delivered == o.warmup) {
            m.begin();
        }
        // The result of the wait is not looked at. klov_get_data is called in any case, and any
        // result but 1 sends the loop round again.
        ttyWaitInQue(port, kWaitMs);
        std::int32_t length = 0;
        if (in_library([&] { return klov_get_data(port, buffer.data(), &length, 512); }) == 1) {
            // Echo mode sends back the received bytes with the length just reported; otherwise
            // every request gets the same prepared answer.
            if (o.answer < 0) {
                in_library([&] { return klov_send_response(port, buffer.data(), length); });
            } else {
                in_library([&] { return klov_send_response(port, answer.data(), o.answer); });
            }
            ++delivered;
        }
    }
    m.end();
    m.print(o.count);
    say("done");
    wait_for_driver();
    ttyClosePort(port);
    return 0;
}

int klov_master(const Options &o) {
    const std::int32_t port = ttyOpenPort(o.device.c_str(), kBaud);
    if (port < 0) {
        fail("ttyOpenPort");
    }
    // Needs a slave that is already running. On failure the process ends without saying "done",
    // which makes read_until in the driver stop the whole run.
    if (in_library([&] { return klov_master_initialize(port); }) != 1) {
        std::fprintf(stderr, "klov_master_initialize: the slave did not answer\n");
        return 1;
    }
    in_library([] { return klov_get_retries(1); });
    const std::vector<std::uint8_t> payload = payload_bytes(o.payload);
    // Built the same way as in klov_slave, so the master knows the right answer without being told
    // it.
    const std::vector<std::uint8_t> expected = o.answer < 0 ? payload : payload_bytes(o.answer);
    std::array<std::uint8_t, 512> reply{};
    Measure m;
    int failures = 0;
    for (int i = 0; i < o.warmup + o.count; ++i) {
        if (i == o.warmup) {
            m.begin();
        }
        // Without a confirmed request there is no reply to wait for, so the exchange counts as
        // failed and the loop goes on to the next one.
        if (in_library([&] {
                return klov_send_data(port, kAddress, kTimeoutMs, kRetries, payload.data(), o.payload);
            }) != 1) {
            ++failures;
            continue;
        }
        // The reply cannot be there yet: wait for its first bytes, then poll.
        for (;;) {
            // A result of 1 is a complete reply and a negative one a failure; both end the
            // exchange. Anything else means waiting again, with no limit here, so only the alarm
            // set in main ends a wait for a reply that never comes.
            ttyWaitInQue(port, kWaitMs);
            std::int32_t length = 0;
            const std::int32_t got =
                in_library([&] { return klov_get_response(port, reply.data(), &length, 512); });
            if (got == 1) {
                // The length is compared first, so the contents are compared only when both have
                // the same size.
                if (length != static_cast<std::int32_t>(expected.size()) ||
                    std::memcmp(reply.data(), expected.data(), expected.size()) != 0) {
                    ++failures;
                }
                break;
            }
            if (got < 0) {
                ++failures;
                break;
            }
        }
    }
    m.end();
    m.print(o.count);
    // failures is not set back after the warm-up, so failed warm-up exchanges are included, and
    // one of them is enough to make drive give up.
    std::printf("failures %d\nretries %d\n", failures, static_cast<int>(klov_get_retries(0)));
    say("done");
    ttyClosePort(port);
    return 0;
}

// ---- raw ping-pong -------------------------------------------------------

struct RawPackets {
    std::array<std::uint8_t, 512> request{};
    std::array<std::uint8_t, 512> reply{};
    std::size_t request_length = 0;
    std::size_t reply_length = 0;
};

// The bytes a klov32 exchange puts on the line, built once before the loop.
RawPackets raw_packets(const Options &o) {
    // Both raw roles call this with the same payload and answer sizes and get the same two
    // packets. That is how the slave knows how many bytes to wait for and the master what must
    // come back. The sequence number stays at 1, so every exchange carries identical bytes.
    const std::vector<std::uint8_t> payload = payload_bytes(o.payload);
    const std::vector<std::uint8_t> answer = o.answer < 0 ? payload : payload_bytes(o.answer);
    RawPackets p;
    const std::int32_t request = klov_make_packet(kAddress, TYPE_DATA, 1, payload.data(), o.payload,
                                                  p.request.data(), 512);
    const std::int32_t reply = klov_make_packet(kAddress, TYPE_RESPONSE, 1, answer.data(),
                                                static_cast<std::int32_t>(answer.size()), p.reply.data(), 512);
    if (request < 0 || reply < 0) {
        std::fprintf(stderr, "building the raw packets failed\n");
        std::exit(1);
    }
    p.request_length = static_cast<std::size_t>(request);
    p.reply_length = static_cast<std::size_t>(reply);
    return p;
}

void read_exactly(int fd, std::uint8_t *data, std::size_t count) {
    std::size_t got = 0;
    // A serial line may hand over a packet in pieces, so reading goes on until all the bytes are
    // there.
    while (got < count) {
        pollfd entry{fd, POLLIN, 0};
        // The limit applies to each wait for more bytes, not to the whole packet. Both a timeout
        // (0) and an error (-1) end the process.
        if (poll(&entry, 1, static_cast<int>(kTimeoutMs)) <= 0) {
            std::fprintf(stderr, "raw ping-pong: the reply did not come\n");
            std::exit(1);
        }
        // Asks only for the bytes still missing, so nothing of a following packet is taken.
        const ssize_t n = read(fd, data + got, count - got);
        // EAGAIN means that there was nothing to read after all. That case, like a read of 0
        // bytes, goes back to poll.
        if (n < 0 && errno != EAGAIN) {
            fail("read");
        }
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        }
    }
}

int raw_slave(const Options &o) {
    const RawPackets p = raw_packets(o);
    const int fd = klov::line::open_raw(o.device);
    say("ready");
    std::array<std::uint8_t, 512> buffer{};
    Measure m;
    for (int i = 0; i < o.warmup + o.count; ++i) {
        if (i == o.warmup) {
            m.begin();
        }
        // Only the number of bytes counts here; the request is not inspected, and raw_master does
        // the comparing. The first request has to arrive within kTimeoutMs after "ready", or
        // read_exactly ends the process.
        read_exactly(fd, buffer.data(), p.request_length);
        klov::line::write_all(fd, std::span(p.reply.data(), p.reply_length));
    }
    m.end();
    m.print(o.count);
    say("done");
    wait_for_driver();
    close(fd);
    return 0;
}

int raw_master(const Options &o) {
    const RawPackets p = raw_packets(o);
    const int fd = klov::line::open_raw(o.device);
    std::array<std::uint8_t, 512> buffer{};
    Measure m;
    int failures = 0;
    for (int i = 0; i < o.warmup + o.count; ++i) {
        if (i == o.warmup) {
            m.begin();
        }
        klov::line::write_all(fd, std::span(p.request.data(), p.request_length));
        read_exactly(fd, buffer.data(), p.reply_length);
        // Compares the whole reply packet with its frame, not just the payload.
        if (std::memcmp(buffer.data(), p.reply.data(), p.reply_length) != 0) {
            ++failures;
        }
    }
    m.end();
    m.print(o.count);
    std::printf("failures %d\nretries 0\n", failures);
    say("done");
    close(fd);
    return 0;
}

// ---- libmodbus RTU -------------------------------------------------------

// A Modbus read carries its data in the answer: as many registers as the
// klov32 slave answers bytes (`answer` -1: the echoed payload).
int modbus_registers(int payload, int answer) {
    // A register holds two bytes, so the number is rounded up and then capped: 16 bytes need 8
    // registers, 250 need 125, and 253 would need 127 but get 125.
    const int bytes = answer < 0 ? payload : answer;
    return std::min((bytes + 1) / 2, kMaxModbusRegisters);
}

modbus_t *modbus_open(const Options &o) {
    modbus_t *ctx = modbus_new_rtu(o.device.c_str(), kBaud, 'N', 8, 1);
    // The tests stop at the first failure, so a null context is not passed on. The slave number is
    // the server's own address on one side and the address to ask on the other.
    if (ctx == nullptr || modbus_set_slave(ctx, kAddress) != 0 || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "libmodbus: %s\n", modbus_strerror(errno));
        std::exit(1);
    }
    return ctx;
}

int modbus_server(const Options &o) {
    modbus_t *ctx = modbus_open(o);
    // Only holding registers are created; the other three tables stay empty. 125 of them cover the
    // largest read that modbus_registers can ask for.
    modbus_mapping_t *mapping = modbus_mapping_new(0, 0, kMaxModbusRegisters, 0);
    const std::vector<std::uint8_t> payload = payload_bytes(2 * kMaxModbusRegisters);
    for (int r = 0; r < kMaxModbusRegisters; ++r) {
        // Two payload bytes make one register, the first in the high half: 0x12 and 0x34 become
        // 0x1234.
        mapping->tab_registers[r] = static_cast<std::uint16_t>(payload[static_cast<std::size_t>(2 * r)] << 8 |
                                                               payload[static_cast<std::size_t>(2 * r + 1)]);
    }
    say("ready");
    std::array<std::uint8_t, MODBUS_RTU_MAX_ADU_LENGTH> query{};
    Measure m;
    int answered = 0;
    while (answered < o.warmup + o.count) {
        // As in klov_slave, the measurement starts afresh in each round until the first measured
        // request has been answered.
        if (answered == o.warmup) {
            m.begin();
        }
        const int length = modbus_receive(ctx, query.data());
        // An error or an ignored request gives no positive length, and then no reply is attempted.
        // Only requests that were really answered move the count towards the end of the loop.
        if (length > 0 && modbus_reply(ctx, query.data(), length, mapping) > 0) {
            ++answered;
        }
    }
    m.end();
    m.print(o.count);
    say("done");
    wait_for_driver();
    modbus_mapping_free(mapping);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}

int modbus_client(const Options &o) {
    modbus_t *ctx = modbus_open(o);
    const int registers = modbus_registers(o.payload, o.answer);
    std::array<std::uint16_t, kMaxModbusRegisters> values{};
    Measure m;
    int failures = 0;
    for (int i = 0; i < o.warmup + o.count; ++i) {
        if (i == o.warmup) {
            m.begin();
        }
        // The call returns the number of registers read, or -1. Only that number is checked; the
        // values themselves are not compared.
        if (modbus_read_registers(ctx, 0, registers, values.data()) != registers) {
            ++failures;
        }
    }
    m.end();
    m.print(o.count);
    std::printf("failures %d\nretries 0\n", failures);
    say("done");
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}

// ---- driver --------------------------------------------------------------

using Report = std::map<std::string, double>;

// A role of this program in a child process, told its options on the
// command line.
std::unique_ptr<klov::proc::child> spawn(const std::string &self, const Options &o) {
    // Each option goes out as a name followed by its value, the pairs that main reads in the
    // child.
    return std::make_unique<klov::proc::child>(
        self, std::vector<std::string>{"--role", o.role, "--device", o.device, "--payload", std::to_string(o.payload),
                                       "--answer", std::to_string(o.answer), "--count", std::to_string(o.count),
                                       "--warmup", std::to_string(o.warmup)});
}

// No role runs longer than its alarm.
constexpr std::chrono::milliseconds kChildBound = std::chrono::seconds(kAlarmSeconds);

// Reads "key value" lines up to the line "until".
Report read_until(klov::proc::child &child, const char *until, const std::string &role) {
    Report report;
    // The time limit applies to each line, not to the whole report. No line, whether through the
    // end of the output or the limit, leads to the error below and ends the driver.
    while (const auto line = child.next_line(kChildBound)) {
        if (*line == until) {
            return report;
        }
        // "wall 1.25" becomes the entry "wall" with the value 1.25. Lines without a space that are
        // not the awaited word are skipped.
        const std::size_t space = line->find(' ');
        if (space != std::string::npos) {
            report[line->substr(0, space)] = std::strtod(line->c_str() + space + 1, nullptr);
        }
    }
    std::fprintf(stderr, "%s ended before it said \"%s\"\n", role.c_str(), until);
    std::exit(1);
}

// The input must be closed before the wait, because the slaves stay in wait_for_driver until then.
// A child that has not ended within the limit counts as 128, which callers treat as a failure like
// any other non-zero status.
int end_role(klov::proc::child &child) {
    child.close_input();
    return child.wait(kChildBound).value_or(128);
}

struct Run {
    double rate = 0;             // exchanges per second, from the master's wall clock
    double cpu_per_1000 = 0;     // CPU seconds of both processes per 1000 exchanges
    double syscalls = 0;         // per exchange, both processes
    double allocations = 0;      // both processes, inside the library's calls
    int exchanges = 0;
    int failures = 0;
    int retries = 0;
};

// One workload of the exchange rows.
struct Workload {
    int payload;  // the master's request
    int answer;   // the slave's answer; -1 echoes the request
};

Run run_pair(const std::string &self, const std::string &protocol, const Workload &w, int count, int warmup) {
    // Declared before the children, so it is destroyed after them and the line exists for as long
    // as they do. Each run gets a new one.
    klov::line::virtual_line line;  // a clean line: no faults
    line.start();
    Options responder{protocol + "-slave", line.device_b(), w.payload, w.answer, count, warmup};
    Options initiator{protocol + "-master", line.device_a(), w.payload, w.answer, count, warmup};
    const auto slave = spawn(self, responder);
    // Starting the master only now keeps its first request from reaching a port that nobody has
    // opened yet.
    read_until(*slave, "ready", responder.role);
    const auto master = spawn(self, initiator);
    // The master's results are read before the slave's. The slave meanwhile keeps its port open
    // until end_role releases it, so the last answer can still be taken.
    const Report m = read_until(*master, "done", initiator.role);
    const Report s = read_until(*slave, "done", responder.role);
    if (end_role(*master) != 0 || end_role(*slave) != 0) {
        std::fprintf(stderr, "the %s processes failed\n", protocol.c_str());
        std::exit(1);
    }
    Run run;
    run.exchanges = static_cast<int>(m.at("exchanges"));
    // 10000 exchanges in 2.5 s make 4000 per second. On the next line, 0.3 s and 0.2 s of CPU time
    // over the same 10000 exchanges make 0.05 s per 1000. at throws if a role did not print the
    // key.
    run.rate = run.exchanges / m.at("wall");
    run.cpu_per_1000 = (m.at("cpu") + s.at("cpu")) * 1000.0 / run.exchanges;
    run.syscalls = (m.at("syscalls") + s.at("syscalls")) / run.exchanges;
    run.allocations = m.at("allocations") + s.at("allocations");
    // Only the masters print failures and retries, so these come from m alone.
    run.failures = static_cast<int>(m.at("failures"));
    run.retries = static_cast<int>(m.at("retries"));
    return run;
}

// The round with the median rate; the CPU figure is also a median.
Run median(std::vector<Run> runs) {
    std::vector<double> cpu;
    for (const Run &r : runs) {
        cpu.push_back(r.cpu_per_1000);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) { return a.rate < b.rate; });
    // With 5 rounds this takes index 2; with an even number it takes the upper of the two middle
    // ones. runs must not be empty. The system calls belong to the round with the median rate,
    // while the CPU figure set next may come from another round.
    Run middle = runs[runs.size() / 2];
    middle.cpu_per_1000 = cpu[cpu.size() / 2];
    return middle;
}

int drive(const std::string &self, bool smoke) {
    const int count = smoke ? 50 : 10000;
    const int warmup = smoke ? 5 : 200;
    const int rounds = smoke ? 1 : 5;
    double allocations = 0;
    int retries = 0;
    int alloc_exchanges = 0;
    bool all_fast = true;
    std::vector<std::string> behind;  // workloads where libmodbus was faster
    std::vector<std::string> notes;
    // Echoed payloads, then a Modbus-like read: a 4-byte request (what a
    // Modbus read request carries) answered with 250 bytes, the data of the
    // 125 registers that libmodbus reads in the same run.
    const Workload workloads[] = {{16, -1}, {253, -1}, {4, 2 * kMaxModbusRegisters}};
    for (const Workload &w : workloads) {
        // The three run in turn, several rounds, so that a disturbance of
        // the machine hits them alike; each figure is the median round.
        std::array<std::vector<Run>, 3> runs;
        // The order fixes the meaning of the indices into runs: 0 is klov32, 1 raw, 2 libmodbus.
        // With "-slave" or "-master" added, these are the role names that main knows.
        const char *const protocols[] = {"klov", "raw", "modbus"};
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t p = 0; p < runs.size(); ++p) {
                const Run run = run_pair(self, protocols[p], w, count, warmup);
                // One failed exchange ends the whole benchmark, since the rates would no longer
                // describe the same amount of work.
                if (run.failures != 0) {
                    std::fprintf(stderr, "%s: %d exchanges failed\n", protocols[p], run.failures);
                    return 1;
                }
                // Allocations and retransmissions are summed over all klov32 rounds, not taken
                // from the median one: 3 workloads with 5 rounds of 10000 exchanges give 150000
                // exchanges.
                if (p == 0) {
                    allocations += run.allocations;
                    alloc_exchanges += run.exchanges;
                    retries += run.retries;
                }
                runs[p].push_back(run);
            }
        }
        const Run ours = median(runs[0]);
        const Run raw = median(runs[1]);
        const Run modbus = median(runs[2]);
        const int registers = modbus_registers(w.payload, w.answer);
        // {16, -1} reads "16-byte payload", and {4, 250} reads "4-byte request and 250-byte
        // answer".
        const std::string what =
            w.answer < 0 ? klov::bench::format("%.0f-byte payload", w.payload)
                         : klov::bench::format("%.0f-byte request", w.payload) +
                               klov::bench::format(" and %.0f-byte answer", w.answer);
        const std::string modbus_what =
            klov::bench::format("libmodbus RTU, %.0f holding registers", registers) +
            klov::bench::format(" (%.0f bytes)", 2.0 * registers);
        const std::string raw_what =
            w.answer < 0 ? "raw ping-pong of the same bytes: " : "raw exchange of the same bytes: ";
        klov::bench::print_row("Exchanges per second, " + what + ", master and slave processes over a pty line",
                               klov::bench::format("%.0f /s", ours.rate),
                               raw_what + klov::bench::format("%.0f /s", raw.rate),
                               klov::bench::format("%.3f", ours.rate / raw.rate));
        klov::bench::print_row("Exchanges per second, " + what + ", against libmodbus",
                               klov::bench::format("%.0f /s", ours.rate),
                               modbus_what + ": " + klov::bench::format("%.0f /s", modbus.rate),
                               klov::bench::format("%.3f", ours.rate / modbus.rate));
        // Here a lower ratio is better, the reverse of the rate rows: above 1 means that klov32
        // used more CPU time than the reference.
        klov::bench::print_row("CPU seconds per 1000 exchanges (master + slave), " + what,
                               klov::bench::format("%.4f s", ours.cpu_per_1000),
                               "raw: " + klov::bench::format("%.4f s", raw.cpu_per_1000) + ", libmodbus: " +
                                   klov::bench::format("%.4f s", modbus.cpu_per_1000),
                               klov::bench::format("%.2f", ours.cpu_per_1000 / raw.cpu_per_1000) + " / " +
                                   klov::bench::format("%.2f", ours.cpu_per_1000 / modbus.cpu_per_1000));
        // Kept until the loop is over, so that the notes do not break up the table rows.
        notes.push_back("- " + what + ": " +
                        klov::bench::format("%.0f%% of the raw ", 100.0 * ours.rate / raw.rate) +
                        (w.answer < 0 ? "ping-pong" : "exchange") + " rate" +
                        (ours.rate >= 0.8 * raw.rate ? " (target 80%: met)" : " (target 80%: missed)") +
                        klov::bench::format(", %.2f times libmodbus", ours.rate / modbus.rate) +
                        "; system calls per exchange, both processes: klov32 " +
                        klov::bench::format("%.1f", ours.syscalls) + ", raw " +
                        klov::bench::format("%.1f", raw.syscalls) + ", libmodbus " +
                        klov::bench::format("%.1f", modbus.syscalls) +
                        ".");
        // One workload below 80% is enough to turn this false for good.
        all_fast = all_fast && ours.rate >= 0.8 * raw.rate;
        // An equal rate also counts as behind, because the summary claims to be ahead.
        if (ours.rate <= modbus.rate) {
            behind.push_back(what);
        }
    }
    klov::bench::print_row(
        klov::bench::format("Heap allocations inside the library's calls during %.0f exchanges", alloc_exchanges) +
            " (every exchange row, master + slave)",
        klov::bench::format("%.0f", allocations), "target: 0", allocations == 0 ? "met" : "missed");
    for (const std::string &note : notes) {
        std::printf("%s\n", note.c_str());
    }
    std::printf("- Each exchange figure is the median of %d rounds of %d exchanges; klov32 retransmitted %d "
                "packets in all of them. libmodbus reads at most %d registers, so its 253-byte row reads %d bytes. "
                "A Modbus read carries its data one way; in the echo rows the klov32 slave (and the raw "
                "ping-pong) answers with the payload it received, so they carry it both ways, and the "
                "4-byte-request row carries the same data one way, as the Modbus read does.\n",
                rounds, count, retries, kMaxModbusRegisters, 2 * kMaxModbusRegisters);
    // With two entries in behind this gives "missed on the A, the B", with the workload
    // descriptions as A and B.
    std::string ahead = behind.empty() ? "met on every row" : "missed on";
    for (std::size_t i = 0; i < behind.size(); ++i) {
        ahead += (i == 0 ? " the " : ", the ") + behind[i];
    }
    // Missed targets are reported only in the text; drive still returns 0, and only failed runs
    // give another status.
    std::printf("- Exchanges: at least 80%% of the raw rate: %s; ahead of libmodbus RTU: %s; "
                "0 allocations: %s.\n",
                all_fast ? "met" : "missed", ahead.c_str(), allocations == 0 ? "met" : "missed");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the current one and moves i past it, so the loop does not read
        // it as an option. At the end of the list it gives an empty string, which atoi turns into
        // 0.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--smoke") {
            smoke = true;
        } else if (arg == "--role") {
            o.role = value();
        } else if (arg == "--device") {
            o.device = value();
        } else if (arg == "--payload") {
            o.payload = std::atoi(value().c_str());
        } else if (arg == "--answer") {
            o.answer = std::atoi(value().c_str());
        } else if (arg == "--count") {
            o.count = std::atoi(value().c_str());
        } else if (arg == "--warmup") {
            o.warmup = std::atoi(value().c_str());
        }
    }
    // Only the driver runs without a role. It returns before the alarm is set, so the time limit
    // applies to the child processes alone.
    if (o.role.empty()) {
        return drive(klov::proc::self_path(), smoke);
    }
    // The default action of SIGALRM ends the process, even in the middle of a blocked call, so a
    // role that waits for a lost packet cannot hang forever.
    alarm(kAlarmSeconds);
    if (o.role == "klov-slave") return klov_slave(o);
    if (o.role == "klov-master") return klov_master(o);
    if (o.role == "raw-slave") return raw_slave(o);
    if (o.role == "raw-master") return raw_master(o);
    if (o.role == "modbus-slave") return modbus_server(o);
    if (o.role == "modbus-master") return modbus_client(o);
    std::fprintf(stderr, "unknown role %s\n", o.role.c_str());
    return 2;
}
