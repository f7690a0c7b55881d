// klov master: runs exchanges with one slave through klov_send_data and
// klov_get_response.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "hex.hpp"
#include "klov32.h"
#include "serial_port.hpp"
#include "stop_signal.hpp"
#include "tool_error.hpp"
#include "tty32.h"

namespace klov::tool {

namespace {

// The poll loop waits this long for input between calls of
// klov_get_response, so an expired timer is noticed within that time.
constexpr std::int32_t kPollSliceMs = 2;

// Whether the packet for payload can be built under every sequence number
// (its check bytes, and so the number of doubled DLE bytes, depend on it).
bool payload_fits(int address, std::span<const std::uint8_t> payload) {
    // A negative result under a single one of the 16 sequence numbers is enough to refuse the
    // payload, so an accepted one cannot fail to build halfway through a run as the sequence
    // number moves on.
    std::array<std::uint8_t, 512> scratch{};
    // The sequence number fills the upper four bits of the control byte, so 0 to 15 covers every
    // value it can take.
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
class PayloadSource {
public:
    // Keeps a reference to the options, which must outlive this object. A fixed payload is
    // converted once, here, and next() then hands out copies of it.
    explicit PayloadSource(const MasterOptions &options) : options_(options) {
        if (!options.from_stdin) fixed_ = payload_bytes(options.payload);
    }
    // With count 3 the calls find given_ at 0, 1 and 2, and the fourth returns nullopt. From stdin
    // only a failed read ends the sequence: an empty line is an empty payload and still makes an
    // exchange.
    std::optional<std::vector<std::uint8_t>> next() {
        if (!options_.from_stdin) {
            if (given_ == options_.count) return std::nullopt;
            ++given_;
            return fixed_;
        }
        std::string line;
        if (!std::getline(std::cin, line)) return std::nullopt;
        // getline removes the line feed but leaves the CR of a CR LF line end, which would
        // otherwise be sent as payload. Only one CR goes, so "abc\r" becomes the 3 bytes of "abc".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::vector<std::uint8_t>(line.begin(), line.end());
    }
    const std::vector<std::uint8_t> &fixed() const { return fixed_; }
    std::optional<int> total() const { return options_.from_stdin ? std::nullopt : std::optional<int>(options_.count); }

private:
    const MasterOptions &options_;
    std::vector<std::uint8_t> fixed_;
    int given_ = 0;
};

// A progress line on stderr, only when stderr is a terminal.
class Progress {
public:
    explicit Progress(std::optional<int> total)
        : total_(total), enabled_(::isatty(STDERR_FILENO) == 1), shares_terminal_(enabled_ && ::isatty(STDOUT_FILENO) == 1) {}
    // Erasing here as well covers the ways out of run_master that skip its own erase, such as an
    // exception.
    ~Progress() { erase(); }
    // At most five times a second.
    void update(int done, int failed) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        // An update that comes too soon is dropped, not delayed; the next one that passes carries
        // the current numbers.
        if (now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        shown_ = true;
        char text[80];
        // The carriage return makes each text overwrite the one before. No padding is needed,
        // since both numbers only grow during a run and a new text is therefore never shorter than
        // the old one.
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
    // Returns to the first column and clears to the end of the line. Resetting shown_ makes a
    // second call do nothing, so clear, the explicit erase and the destructor can follow one
    // another.
    void erase() {
        if (!shown_) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }

private:
    std::optional<int> total_;
    // Must stay declared before shares_terminal_, whose initializer reads it: members are
    // initialized in the order of declaration.
    bool enabled_;
    bool shares_terminal_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// An interrupted exchange is kept apart from a failed one because run_master counts it neither as
// done nor as failed.
enum class Outcome { answered, failed, interrupted };

// Sends one payload, then polls until the library reports a result: 1 is an answer, a negative
// value a failure, and anything else means keep waiting. The answer is written only for
// Outcome::answered and may be empty even then.
Outcome exchange(std::int32_t port, const MasterOptions &options, std::span<const std::uint8_t> payload,
                 std::vector<std::uint8_t> &answer) {
    if (klov_send_data(port, options.address, static_cast<std::uint32_t>(options.timeout_ms), options.retries,
                       payload.data(), static_cast<std::int32_t>(payload.size())) != 1) {
        return Outcome::failed;
    }
    std::array<std::uint8_t, 512> buffer{};
    for (;;) {
        std::int32_t length = 0;
        const std::int32_t result =
            klov_get_response(port, buffer.data(), &length, static_cast<std::int32_t>(buffer.size()));
        if (result == 1) {
            answer.assign(buffer.begin(), buffer.begin() + length);
            return Outcome::answered;
        }
        if (result < 0) return Outcome::failed;
        // Looked at after the result, so an answer that is already in is still reported when a
        // stop signal arrives at the same moment.
        if (stop_requested()) return Outcome::interrupted;
        // The result is not needed: with or without new input, klov_get_response has to be called
        // again, since that call also notices the expired timer.
        ttyWaitInQue(port, kPollSliceMs);
    }
}

}  // namespace

int run_master(const MasterOptions &options) {
    PayloadSource source(options);
    // A fixed payload is tested before the port is opened, so one that is too long ends as a usage
    // error with nothing sent. Lines from stdin are tested one by one in the loop.
    if (!options.from_stdin && !payload_fits(options.address, source.fixed())) {
        throw UsageError(payload_too_long(source.fixed().size()));
    }
    // Installed before the open, so that a signal during a blocking open sets the flag instead of
    // killing the process.
    install_stop_handlers();
    SerialPort port(options.port, options.baud);

    if (options.init) {
        // The library's counter keeps running, so retransmissions are taken as a difference: 7
        // before and 9 after give 2.
        const int before = klov_get_retries(0);
        if (klov_master_initialize(port.id()) != 1) {
            say("initialize: no answer from the slave at address 1 after " + retransmissions(klov_get_retries(0) - before));
            return kExitFailed;
        }
        say("initialize: the slave at address 1 answered, " + retransmissions(klov_get_retries(0) - before));
    }

    Progress progress(source.total());
    const auto started = std::chrono::steady_clock::now();
    int done = 0;
    int failed = 0;
    int retransmitted = 0;
    bool interrupted = false;
    // done counts finished exchanges, so a stop in the middle of the fourth leaves it at 3, and
    // the closing message says 3.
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
        const Outcome outcome = exchange(port.id(), options, *payload, answer);
        const int retries = klov_get_retries(0) - before;
        retransmitted += retries;
        progress.clear();
        if (outcome == Outcome::interrupted) {
            interrupted = true;
            say(head + "interrupted");
            break;
        }
        ++done;
        if (outcome == Outcome::answered) {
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
        // A stop that arrives once the exchange is over leaves that exchange counted, and is
        // caught here before next() can block on stdin.
        if (stop_requested()) {
            interrupted = true;
            break;
        }
    }
    progress.erase();

    if (options.stats) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        char rate[64];
        // The clock started after the initialize step, so that time is left out. For example, 50
        // exchanges in 2 s print as "2.000 s, 25.0 exchanges/s"; the test on seconds avoids a
        // division by zero.
        std::snprintf(rate, sizeof rate, "%.3f s, %.1f exchanges/s", seconds, seconds > 0 ? done / seconds : 0.0);
        say("stats: " + std::to_string(done) + " exchanges in " + rate + ", " + retransmissions(retransmitted) + ", " +
            std::to_string(failed) + " failed");
    }
    // An interrupted run returns the failure code even if every finished exchange was answered.
    if (interrupted) {
        std::fprintf(stderr, "klov: interrupted after %d exchanges\n", done);
        return kExitFailed;
    }
    return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace klov::tool
