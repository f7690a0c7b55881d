// How small a response timeout may be on the paced line: per rate and
// payload, the smallest timeout (whole milliseconds) with which a run of
// exchanges makes no retransmission, found by bisection between 1 ms and
// 64 ms. The rows run side by side, each on its
// own line; they spend their time waiting for the wire.
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "driver.hpp"
#include "report.hpp"

namespace klov::bench {

namespace {

constexpr std::uint32_t HIGH_MS = 64;

struct timeout_row {
    std::int64_t baud;
    int payload;
    double wire_ms = 0;
    double turnaround_us = 0;
    std::uint32_t smallest_ms = 0;
    int exchanges = 0;
};

void search(const std::string &self, timeout_row &row, int exchanges) {
    const workload w{row.payload, -1};
    const double request_ms = wire_seconds(packet_length(row.payload), row.baud) * 1e3;
    row.wire_ms = 2 * request_ms;
    row.exchanges = exchanges;
    // The ports take the line's time on writes (TTY32_LINE_TIME) and a reply
    // restarts the timer byte by byte, so the timeout covers the slave's
    // turnaround and the first byte of its reply: far below this bound.
    std::uint32_t high = HIGH_MS;
    std::uint32_t low = 0;  // known to retransmit, or nothing known
    const run_figures at_high = run_pair(self, "klov", w, exchanges, 0, row.baud, high);
    row.turnaround_us = at_high.turnaround_us;
    if (at_high.retries != 0) {
        row.smallest_ms = 0;
        return;
    }
    while (high - low > 1) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (run_pair(self, "klov", w, exchanges, 0, row.baud, middle).retries == 0) {
            high = middle;
        } else {
            low = middle;
        }
    }
    row.smallest_ms = high;
}

}  // namespace

int find_timeouts(const std::string &self, int exchanges) {
    std::vector<timeout_row> rows = {{9600, 16}, {9600, 253}, {115200, 16}, {115200, 253}, {921600, 16}, {921600, 253}};
    std::vector<std::future<void>> running;
    for (timeout_row &row : rows) {
        // At 9600 baud a 253-byte exchange takes over half a second.
        const int count = row.baud == 9600 && row.payload > 16 ? exchanges / 10 : exchanges;
        running.push_back(std::async(std::launch::async, [&self, &row, count] { search(self, row, count); }));
    }
    for (auto &r : running) {
        r.get();
    }
    std::printf("| rate | payload | wire time (request + answer) | turnaround | smallest timeout | exchanges |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const timeout_row &row : rows) {
        std::printf(
            "| %s | %s | %s | %s | %s | %d |\n", format("%.0f", static_cast<double>(row.baud)).c_str(),
            format("%.0f B", row.payload).c_str(), format("%.1f ms", row.wire_ms).c_str(),
            format("%.0f us", row.turnaround_us).c_str(),
            row.smallest_ms == 0 ? format("over %.0f ms", HIGH_MS).c_str() : format("%.0f ms", row.smallest_ms).c_str(),
            row.exchanges);
    }
    return 0;
}

}  // namespace klov::bench
