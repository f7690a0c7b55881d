// klov master: runs exchanges with one slave through klov_send_data and
// klov_get_response.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "core/errors.hpp"
#include "core/options.hpp"
#include "core/output.hpp"
#include "core/port.hpp"
#include "core/signals.hpp"
#include "hex.hpp"
#include "klov32.h"

namespace klov::tool {

namespace {

struct master_options {
    port_settings port;
    int address = 1;
    int timeout_ms = 1000;
    int retries = 3;
    bool init = false;
    int count = 1;
    bool stats = false;
    payload_option payload;
    bool from_stdin = false;
};

// The poll loop waits this long for input between calls of
// klov_get_response, so an expired timer is noticed within that time.
constexpr std::int32_t POLL_SLICE_MS = 2;

// Whether the packet for payload can be built under every sequence number
// (its check bytes, and so the number of doubled DLE bytes, depend on it).
bool payload_fits(int address, std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, KLOV_PACKET_MAX> scratch{};
    for (int sequence = 0; sequence < 16; ++sequence) {
        if (klov_make_packet(address, TYPE_DATA, sequence, payload.data(), static_cast<std::int32_t>(payload.size()),
                             scratch.data(), static_cast<std::int32_t>(scratch.size())) < 0) {
            return false;
        }
    }
    return true;
}

std::string retransmissions(int n) { return std::to_string(n) + (n == 1 ? " retransmission" : " retransmissions"); }

// The payloads to send, one exchange each: the same payload count times,
// or one line of stdin at a time.
class payload_source {
public:
    explicit payload_source(const master_options &options) : options_(options) {
        if (!options.from_stdin) fixed_ = payload_bytes(options.payload);
    }
    std::optional<std::vector<std::uint8_t>> next() {
        if (!options_.from_stdin) {
            if (given_ == options_.count) return std::nullopt;
            ++given_;
            return fixed_;
        }
        std::string line;
        if (!std::getline(std::cin, line)) return std::nullopt;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::vector<std::uint8_t>(line.begin(), line.end());
    }
    const std::vector<std::uint8_t> &fixed() const { return fixed_; }
    std::optional<int> total() const { return options_.from_stdin ? std::nullopt : std::optional<int>(options_.count); }

private:
    const master_options &options_;
    std::vector<std::uint8_t> fixed_;
    int given_ = 0;
};

// A progress line on stderr, only when stderr is a terminal.
class progress_line {
public:
    explicit progress_line(std::optional<int> total)
        : total_(total), enabled_(::isatty(STDERR_FILENO) == 1), shares_terminal_(enabled_ && ::isatty(STDOUT_FILENO) == 1) {}
    ~progress_line() { erase(); }
    // At most five times a second.
    void update(int done, int failed) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        shown_ = true;
        char text[80];
        if (total_) {
            std::snprintf(text, sizeof text, "\rexchange %d/%d, %d failed", done, *total_, failed);
        } else {
            std::snprintf(text, sizeof text, "\rexchange %d, %d failed", done, failed);
        }
        std::fputs(text, stderr);
        std::fflush(stderr);
    }
    // Makes room for a line on stdout, when both go to the same terminal.
    void clear() {
        if (shares_terminal_) erase();
    }
    void erase() {
        if (!shown_) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }

private:
    std::optional<int> total_;
    bool enabled_;
    bool shares_terminal_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

enum class outcome { answered, failed, interrupted };

outcome exchange(const serial_port &port, const master_options &options, std::span<const std::uint8_t> payload,
                 std::vector<std::uint8_t> &answer) {
    if (klov_send_data(port.id(), options.address, static_cast<std::uint32_t>(options.timeout_ms), options.retries,
                       payload.data(), static_cast<std::int32_t>(payload.size())) != 1) {
        return outcome::failed;
    }
    std::array<std::uint8_t, KLOV_PACKET_MAX> buffer{};
    for (;;) {
        std::int32_t length = 0;
        const std::int32_t got =
            klov_get_response(port.id(), buffer.data(), &length, static_cast<std::int32_t>(buffer.size()));
        if (got == 1) {
            answer.assign(buffer.begin(), buffer.begin() + length);
            return outcome::answered;
        }
        if (got < 0) return outcome::failed;
        if (stop_requested()) return outcome::interrupted;
        port.wait_input(POLL_SLICE_MS);
    }
}

int run_master(const master_options &options) {
    payload_source source(options);
    if (!options.from_stdin && !payload_fits(options.address, source.fixed())) {
        throw usage_error(payload_too_long(source.fixed().size()));
    }
    install_stop_handlers();
    serial_port port(options.port);

    if (options.init) {
        const int before = klov_get_retries(0);
        if (klov_master_initialize(port.id()) != 1) {
            say("initialize: no answer from the slave at address 1 after " + retransmissions(klov_get_retries(0) - before));
            return EXIT_FAILED;
        }
        say("initialize: the slave at address 1 answered, " + retransmissions(klov_get_retries(0) - before));
    }

    progress_line progress(source.total());
    const auto started = std::chrono::steady_clock::now();
    int done = 0;
    int failed = 0;
    int retransmitted = 0;
    bool interrupted = false;
    while (auto payload = source.next()) {
        const int number = done + 1;
        const std::string head = "exchange " + std::to_string(number) + ": ";
        if (options.from_stdin && !payload_fits(options.address, *payload)) {
            progress.clear();
            say(head + "FAILED, " + payload_too_long(payload->size()));
            ++done;
            ++failed;
            continue;
        }
        const int before = klov_get_retries(0);
        std::vector<std::uint8_t> answer;
        const outcome result = exchange(port, options, *payload, answer);
        const int retries = klov_get_retries(0) - before;
        retransmitted += retries;
        progress.clear();
        if (result == outcome::interrupted) {
            interrupted = true;
            say(head + "interrupted");
            break;
        }
        ++done;
        if (result == outcome::answered) {
            if (answer.empty()) {
                say(head + "acknowledged without data, " + retransmissions(retries));
            } else {
                say(head + "answer " + std::to_string(answer.size()) + (answer.size() == 1 ? " byte " : " bytes ") +
                    format_hex(answer) + " |" + printable_text(answer) + "|, " + retransmissions(retries));
            }
        } else {
            ++failed;
            say(head + "FAILED, no answer after " + retransmissions(retries));
        }
        progress.update(done, failed);
        if (stop_requested()) {
            interrupted = true;
            break;
        }
    }
    progress.erase();

    if (options.stats) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        char rate[64];
        std::snprintf(rate, sizeof rate, "%.3f s, %.1f exchanges/s", seconds, seconds > 0 ? done / seconds : 0.0);
        say("stats: " + std::to_string(done) + " exchanges in " + rate + ", " + retransmissions(retransmitted) + ", " +
            std::to_string(failed) + " failed");
    }
    if (interrupted) {
        complain("interrupted after " + std::to_string(done) + " exchanges");
        return exit_code_after_stop(EXIT_FAILED);
    }
    return failed == 0 ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

void add_master_command(CLI::App &app, command_run &run) {
    auto options = std::make_shared<master_options>();
    auto *sub = app.add_subcommand("master", "Run exchanges with a slave on a port and print the answers");
    add_port_options(*sub, options->port);
    sub->add_option("--address", options->address, "The slave's address")->required()->check(whole_number(0, 255));
    sub->add_option("--timeout", options->timeout_ms, "Milliseconds to wait for an answer before sending again")
        ->capture_default_str()
        ->check(whole_number(0, 3600000));
    sub->add_option("--retries", options->retries, "Retransmissions before an exchange fails")
        ->capture_default_str()
        ->check(whole_number(0, 1000000));
    sub->add_flag("--init", options->init, "Reset the slave at address 1 first (the reset always goes to address 1)");
    auto *count = sub->add_option("--count", options->count, "Number of exchanges with the same payload")
                      ->capture_default_str()
                      ->check(whole_number(1, INT_OPTION_MAX));
    sub->add_flag("--stats", options->stats, "End with exchanges per second, retransmissions and failures");
    add_payload_options(*sub, options->payload, "Payload");
    auto *from_stdin = sub->add_flag("--stdin", options->from_stdin,
                                     "One exchange per line of standard input, the line (without its line feed) as payload");
    from_stdin->excludes("--data")->excludes("--text")->excludes(count);
    sub->callback([options, &run] {
        if (!options->payload.hex && !options->payload.text && !options->from_stdin) {
            throw usage_error("master: give one of --data, --text or --stdin");
        }
        run = [options] { return run_master(*options); };
    });
}

}  // namespace klov::tool
