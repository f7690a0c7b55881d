// One process driving many lines: a thread per line, each with its own line
// context (klov_line_new) on its own port, running whole exchanges
// (klov_line_exchange, which waits in the port's wait between polls). The
// same program with one device is the single-line process the benchmark
// sets beside it.
#include <klov32.h>
#include <tty32.h>

#include <array>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "report.hpp"
#include "roles.hpp"

namespace klov::bench {

namespace {

std::vector<std::string> device_list(const std::string &joined) {
    std::vector<std::string> devices;
    std::stringstream list(joined);
    std::string item;
    while (std::getline(list, item, ',')) {
        if (!item.empty()) devices.push_back(item);
    }
    return devices;
}

struct line_figures {
    int failures = 0;
    int retries = 0;
};

}  // namespace

int klov_lines_master(const options &o) {
    const std::vector<std::string> devices = device_list(o.device);
    if (devices.empty()) {
        std::fprintf(stderr, "klov-lines-master: no device\n");
        return 2;
    }
    std::vector<std::int32_t> ports;
    std::vector<klov_line *> lines;
    for (const std::string &device : devices) {
        const std::int32_t port = ttyOpenPortEx(device.c_str(), o.baud, "8N1", o.line_time ? TTY32_LINE_TIME : 0);
        if (port < 0) fail("ttyOpenPortEx");
        klov_line *line = klov_line_new(port);
        if (!line) fail("klov_line_new");
        ports.push_back(port);
        lines.push_back(line);
    }
    constexpr std::int32_t retries = 2;
    const std::vector<std::uint8_t> payload = payload_bytes(o.payload);
    const std::vector<std::uint8_t> expected = o.answer < 0 ? payload : payload_bytes(o.answer);
    // The threads and this one meet once every line has made its warm-up
    // exchanges; this one then says so and waits for the driver's go, which
    // it gives to every master process at once, and the measured stretch
    // runs from the go until the last line has made its count.
    std::barrier warm(static_cast<std::ptrdiff_t>(lines.size()) + 1);
    std::barrier go(static_cast<std::ptrdiff_t>(lines.size()) + 1);
    std::vector<line_figures> figures(lines.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        threads.emplace_back([&, i] {
            klov_line *line = lines[i];
            std::array<std::uint8_t, KLOV_PACKET_MAX> reply{};
            for (int n = 0; n < o.warmup + o.count; ++n) {
                if (n == o.warmup) {
                    warm.arrive_and_wait();
                    go.arrive_and_wait();
                }
                const std::int32_t address = o.addresses[static_cast<std::size_t>(n) % o.addresses.size()];
                std::int32_t length = 0;
                const std::int32_t got = klov_line_exchange(line, address, payload.data(), o.payload, reply.data(),
                                                            &length, KLOV_PACKET_MAX, o.timeout_ms, retries);
                if (got != 1 || length != static_cast<std::int32_t>(expected.size()) ||
                    std::memcmp(reply.data(), expected.data(), expected.size()) != 0) {
                    ++figures[i].failures;
                }
            }
            if (o.count == 0) {
                warm.arrive_and_wait();
                go.arrive_and_wait();
            }
            figures[i].retries = klov_line_get_retries(line, 0);
        });
    }
    warm.arrive_and_wait();
    say("warm");
    std::array<char, 16> answer{};
    if (!std::fgets(answer.data(), answer.size(), stdin)) {
        std::fprintf(stderr, "klov-lines-master: no go from the driver\n");
        return 1;
    }
    const double start = now_seconds();
    const double cpu = cpu_seconds();
    go.arrive_and_wait();
    for (std::thread &t : threads) t.join();
    const double end = now_seconds();
    const double cpu_used = cpu_seconds() - cpu;
    line_figures total;
    for (const line_figures &f : figures) {
        total.failures += f.failures;
        total.retries += f.retries;
    }
    // start and end on the system's monotonic clock, which all the master
    // processes share.
    std::printf("exchanges %d\nstart %.9f\nend %.9f\ncpu %.9f\nfailures %d\nretries %d\n",
                o.count * static_cast<int>(lines.size()), start, end, cpu_used, total.failures, total.retries);
    say("done");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        klov_line_free(lines[i]);
        ttyClosePort(ports[i]);
    }
    return 0;
}

}  // namespace klov::bench
