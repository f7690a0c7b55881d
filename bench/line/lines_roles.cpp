// One process driving many lines: a thread per line, each with its own line
// context (klov_line_new) on its own port, running whole exchanges
// (klov_line_exchange, which waits in the port's wait between polls); or one
// thread for all lines, an epoll loop over the lines' handles and deadlines
// with sends that do not wait. The same program with one device is the
// single-line process the benchmark sets beside them.
#include <klov32.h>
#include <tty32.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/epoll.h>
#include <unistd.h>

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

// The process's resident memory in KiB, from /proc/self/status.
long resident_kib() {
    FILE *status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char text[256];
    long kib = 0;
    while (std::fgets(text, sizeof text, status) != nullptr) {
        if (std::sscanf(text, "VmRSS: %ld kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib;
}

struct opened_lines {
    std::vector<std::int32_t> ports;
    std::vector<klov_line *> lines;
    explicit opened_lines(const options &o) {
        for (const std::string &device : device_list(o.device)) {
            const std::int32_t port = ttyOpenPortEx(device.c_str(), o.baud, "8N1", o.line_time ? TTY32_LINE_TIME : 0);
            if (port < 0) fail("ttyOpenPortEx");
            klov_line *line = klov_line_new(port);
            if (!line) fail("klov_line_new");
            ports.push_back(port);
            lines.push_back(line);
        }
        if (lines.empty()) {
            std::fprintf(stderr, "klov-lines-master: no device\n");
            std::exit(2);
        }
    }
    ~opened_lines() {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            klov_line_free(lines[i]);
            ttyClosePort(ports[i]);
        }
    }
};

// Says "warm", waits for the driver's go; false when none comes.
bool warm_then_go() {
    say("warm");
    std::array<char, 16> answer{};
    if (!std::fgets(answer.data(), answer.size(), stdin)) {
        std::fprintf(stderr, "klov-lines-master: no go from the driver\n");
        return false;
    }
    return true;
}

void report(int exchanges, double start, double end, double cpu, const line_figures &total) {
    // start and end on the system's monotonic clock, which all the master
    // processes share.
    std::printf("exchanges %d\nstart %.9f\nend %.9f\ncpu %.9f\nfailures %d\nretries %d\nrss %ld\n", exchanges, start,
                end, cpu, total.failures, total.retries, resident_kib());
    say("done");
}

constexpr std::int32_t RETRIES = 2;

// One thread for all lines: epoll waits on every line's handle (level-
// triggered) and for the nearest deadline; klov_line_get_response does a
// line's due work, and klov_line_send_data starts its next exchange, neither
// waiting. A line's deadline changes only when the loop serves it, so it is
// kept per line and asked for again after each call.
class poll_loop {
public:
    poll_loop(const options &o, const std::vector<klov_line *> &lines)
        : o_(o),
          lines_(lines),
          started_(lines.size(), 0),
          due_(lines.size(), NONE),
          payload_(payload_bytes(o.payload)),
          expected_(o.answer < 0 ? payload_ : payload_bytes(o.answer)) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) fail("epoll_create1");
        for (std::size_t i = 0; i < lines.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            if (epoll_ctl(epoll_, EPOLL_CTL_ADD, static_cast<int>(klov_line_handle(lines[i])), &event) != 0) {
                fail("epoll_ctl");
            }
        }
    }
    ~poll_loop() { close(epoll_); }
    poll_loop(const poll_loop &) = delete;
    poll_loop &operator=(const poll_loop &) = delete;

    // Runs every line until it has made `until` exchanges in all.
    void run(int until) {
        until_ = until;
        active_ = 0;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (start(i)) ++active_;
        }
        std::array<epoll_event, 256> events{};
        while (active_ > 0) {
            const std::int64_t now = now_ms();
            std::int64_t nearest = NONE;
            for (const std::int64_t due : due_) nearest = std::min(nearest, due);
            const int wait = nearest == NONE ? -1 : static_cast<int>(std::max<std::int64_t>(nearest - now, 0));
            const int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait);
            if (ready < 0 && errno != EINTR) fail("epoll_wait");
            for (int k = 0; k < ready; ++k)
                serve(static_cast<std::size_t>(events[static_cast<std::size_t>(k)].data.u64));
            const std::int64_t after = now_ms();
            for (std::size_t i = 0; i < lines_.size(); ++i) {
                if (due_[i] <= after) serve(i);
            }
        }
    }

    line_figures total;

private:
    static constexpr std::int64_t NONE = INT64_MAX;

    static std::int64_t now_ms() { return static_cast<std::int64_t>(now_seconds() * 1000.0); }

    void schedule(std::size_t i) {
        const std::int32_t t = klov_line_timeout(lines_[i]);
        due_[i] = t < 0 ? NONE : now_ms() + t;
    }

    bool start(std::size_t i) {
        if (started_[i] >= until_) {
            due_[i] = NONE;
            return false;
        }
        const std::int32_t address = o_.addresses[static_cast<std::size_t>(started_[i]) % o_.addresses.size()];
        ++started_[i];
        if (klov_line_send_data(lines_[i], address, o_.timeout_ms, RETRIES, payload_.data(), o_.payload) != 1) {
            fail("klov_line_send_data");
        }
        schedule(i);
        return true;
    }

    void serve(std::size_t i) {
        if (due_[i] == NONE && started_[i] >= until_) return;
        std::array<std::uint8_t, KLOV_PACKET_MAX> reply{};
        std::int32_t length = 0;
        const std::int32_t got = klov_line_get_response(lines_[i], reply.data(), &length, KLOV_PACKET_MAX);
        if (got == 0) {
            schedule(i);
            return;
        }
        if (got != 1 || length != static_cast<std::int32_t>(expected_.size()) ||
            std::memcmp(reply.data(), expected_.data(), expected_.size()) != 0) {
            ++total.failures;
        }
        if (!start(i)) --active_;
    }

    const options &o_;
    const std::vector<klov_line *> &lines_;
    std::vector<int> started_;
    std::vector<std::int64_t> due_;
    std::vector<std::uint8_t> payload_;
    std::vector<std::uint8_t> expected_;
    int epoll_ = -1;
    int until_ = 0;
    int active_ = 0;
};

}  // namespace

int klov_poll_master(const options &o) {
    const opened_lines opened(o);
    poll_loop loop(o, opened.lines);
    loop.run(o.warmup);
    if (!warm_then_go()) return 1;
    const double start = now_seconds();
    const double cpu = cpu_seconds();
    loop.run(o.warmup + o.count);
    const double end = now_seconds();
    const double cpu_used = cpu_seconds() - cpu;
    for (klov_line *line : opened.lines) loop.total.retries += klov_line_get_retries(line, 0);
    report(o.count * static_cast<int>(opened.lines.size()), start, end, cpu_used, loop.total);
    return 0;
}

int klov_lines_master(const options &o) {
    const opened_lines opened(o);
    const std::vector<klov_line *> &lines = opened.lines;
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
                                                            &length, KLOV_PACKET_MAX, o.timeout_ms, RETRIES);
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
    if (!warm_then_go()) {
        std::exit(1);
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
    report(o.count * static_cast<int>(lines.size()), start, end, cpu_used, total);
    return 0;
}

}  // namespace klov::bench
