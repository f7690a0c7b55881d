// klov master: runs exchanges with slaves through a line context of the
// library: each exchange is the library's whole exchange (klov_line_exchange,
// klov_line_initialize), with its verdict, its waits and its bound; a stop
// request wakes it (klov_line_wake).
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "core/errors.hpp"
#include "core/input.hpp"
#include "core/line.hpp"
#include "core/options.hpp"
#include "core/output.hpp"
#include "core/port.hpp"
#include "core/round_trips.hpp"
#include "core/signals.hpp"
#include "hex.hpp"
#include "klov32.h"
#include "packet_dump.hpp"
#include "trace/pcap_file.hpp"
#include "trace/port_tap.hpp"
#include "trace/result_time.hpp"
#include "trace/trace.hpp"
#include "tty32.h"

namespace klov::tool {

namespace {

struct master_options {
    port_settings port;
    // --address: the slaves polled in turn, one exchange each, in the order
    // given (an address may come more than once).
    std::vector<int> addresses;
    int timeout_ms = 1000;
    int retries = 3;
    bool init = false;
    // Given on the command line, not left at their defaults.
    bool timeout_given = false;
    bool retries_given = false;
    int count = 1;
    bool count_given = false;
    // --interval: the period from the start of one exchange to the start
    // of the next; 0 runs them back to back.
    int interval_ms = 0;
    // --scan: the addresses to initialize, one at a time, each once.
    std::optional<std::vector<int>> scan;
    bool stats = false;
    payload_option payload;
    bool from_stdin = false;
    bool no_reset = false;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    std::string pcap;
    bool wall_time = false;
    // --time given: the result lines carry their time too.
    bool time_given = false;

    bool several() const { return addresses.size() > 1; }
};

// "exchange 3" or, polling several addresses, "exchange 3 (address 5)".
std::string exchange_name(const master_options &options, int number, int address) {
    return "exchange " + std::to_string(number) +
           (options.several() ? " (address " + std::to_string(address) + ")" : std::string());
}

// "1.234 ms".
std::string milliseconds_text(std::int64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(us) / 1000.0);
    return text;
}

std::string retransmissions(int n) { return plural(static_cast<std::size_t>(n), "retransmission", "retransmissions"); }

// How one exchange ended: the one model of an exchange's outcome, which
// each output renders (report_exchange: a text line or a JSON object; the
// pcap capture holds the frames themselves).
struct exchange_result {
    int number = 0;
    int address = 0;
    // "answered", "failed", "refused", "interrupted".
    std::string result;
    std::span<const std::uint8_t> answer;
    // Retransmissions made.
    int retransmissions = 0;
    // For a refusal, why (nothing was sent).
    std::string reason;
    // When the exchange ended, on the run's clock.
    std::int64_t time_us = 0;
    // From the exchange's first transmission to the answer.
    std::optional<std::int64_t> round_trip_us;
};

// The words of a text result line after "exchange N: ".
std::string result_words(const exchange_result &r) {
    if (r.result == "answered") {
        return (r.answer.empty() ? "acknowledged without data" : "answer " + payload_text(r.answer)) + ", " +
               retransmissions(r.retransmissions);
    }
    if (r.result == "failed") return "FAILED, no answer after " + retransmissions(r.retransmissions);
    if (r.result == "refused") return "FAILED, " + r.reason;
    return r.result;
}

// One exchange's result: a text line, or with --json one object (the
// answer's payload in the frame fields of every JSON output), with its
// time ("time_us", and "time" with --time wall; in front of the text line
// when --time is given) and the round trip of an answered exchange.
void report_exchange(const master_options &options, const result_time &when, const exchange_result &r) {
    if (!options.json) {
        say(when.prefix(r.time_us) + exchange_name(options, r.number, r.address) + ": " + result_words(r) +
            (r.round_trip_us ? ", round trip " + milliseconds_text(*r.round_trip_us) : std::string()));
        return;
    }
    nlohmann::json object = {{"kind", "exchange"}, {"number", r.number}, {"result", r.result}};
    if (r.result == "answered") {
        object.update(
            frame_to_json({r.address & 0xFF, r.answer.empty() ? TYPE_ACK : TYPE_RESPONSE, 0, r.answer, "ok"}));
        object.erase("sequence");
    } else {
        object["address"] = r.address;
    }
    if (r.result != "refused") object["retransmissions"] = r.retransmissions;
    // The field has always held the text line's words.
    if (r.result == "refused") object["reason"] = result_words(r);
    when.add_to(object, r.time_us);
    if (r.round_trip_us) object["round_trip_us"] = *r.round_trip_us;
    say_json(object);
}

using steady = std::chrono::steady_clock;

std::int32_t ms_until(steady::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count();
    return left <= 0 ? 0 : static_cast<std::int32_t>(left);
}

// Why payload cannot be sent, or empty when it can: the library's
// klov_payload_fits, so that a payload is refused before anything is sent,
// the same way whichever sequence number would come next.
std::string payload_problem(int address, std::span<const std::uint8_t> payload) {
    if (klov_payload_fits(address, payload.data(), static_cast<std::int32_t>(payload.size())) == 1) return {};
    // A payload a packet holds but a receiver does not take.
    if (payload.size() > KLOV_RECEIVE_PAYLOAD_MAX && payload.size() <= KLOV_PAYLOAD_MAX) {
        return payload_not_receivable(payload.size());
    }
    return payload_too_long(payload.size());
}

// The longest line of standard input that --stdin reads; a longer one is
// refused as an exchange without being held (a payload has at most 253
// bytes anyway).
constexpr std::size_t STDIN_LINE_MAX = 4096;

// The payloads to send, one exchange each: the same payload count times,
// or one line of stdin at a time.
class payload_source {
public:
    struct payload {
        std::vector<std::uint8_t> bytes;
        // The line was longer than STDIN_LINE_MAX; bytes is empty.
        bool overlong = false;
    };

    explicit payload_source(const master_options &options) : options_(options), lines_(STDIN_LINE_MAX) {
        if (!options.from_stdin) fixed_ = payload_bytes(options.payload);
    }
    std::optional<payload> next() {
        if (!options_.from_stdin) {
            if (total() && given_ == *total()) return std::nullopt;
            ++given_;
            return payload{fixed_, false};
        }
        if (!input_) input_.emplace("-");
        const auto take = [this](std::string_view line, std::size_t) {
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            waiting_.push_back(payload{{line.begin(), line.end()}, false});
        };
        const auto overlong = [this](std::size_t) { waiting_.push_back(payload{{}, true}); };
        // A piece of input holds any number of lines, at most one piece's
        // worth.
        while (waiting_.empty() && !ended_) {
            if (input_->next(chunk_)) {
                lines_.feed(chunk_, take, overlong);
            } else {
                if (!stop_requested()) lines_.finish(take);
                ended_ = true;
            }
        }
        if (waiting_.empty()) return std::nullopt;
        payload first = std::move(waiting_.front());
        waiting_.pop_front();
        return first;
    }
    const std::vector<std::uint8_t> &fixed() const { return fixed_; }
    // Nothing when the run goes on until stopped: lines of stdin, or
    // --interval without --count. --count counts rounds: one exchange with
    // each address of --address.
    std::optional<int> total() const {
        if (options_.from_stdin || (options_.interval_ms > 0 && !options_.count_given)) return std::nullopt;
        const long long all =
            static_cast<long long>(options_.count) * static_cast<long long>(options_.addresses.size());
        return static_cast<int>(std::min<long long>(all, INT_OPTION_MAX));
    }

private:
    const master_options &options_;
    std::vector<std::uint8_t> fixed_;
    int given_ = 0;
    std::optional<input_reader> input_;
    line_splitter lines_;
    std::vector<std::uint8_t> chunk_;
    std::deque<payload> waiting_;
    bool ended_ = false;
};

// A progress line on stderr, only when stderr is a terminal.
class progress_line {
public:
    progress_line(std::optional<int> total, bool wanted)
        : started_(std::chrono::steady_clock::now()),
          total_(total),
          enabled_(wanted && ::isatty(STDERR_FILENO) == 1),
          shares_terminal_(enabled_ && ::isatty(STDOUT_FILENO) == 1) {}
    ~progress_line() { erase(); }
    // At most five times a second: "exchange 120/1000, 0 failed, 48.2/s,
    // 18 s left".
    void update(int done, int failed) {
        if (!due()) return;
        const double rate = rate_of(done);
        char text[128];
        if (total_ && rate > 0) {
            const double left = (*total_ - done) / rate;
            std::snprintf(text, sizeof text, "exchange %d/%d, %d failed, %.1f/s, %s left", done, *total_, failed, rate,
                          duration_text(left).c_str());
        } else if (total_) {
            std::snprintf(text, sizeof text, "exchange %d/%d, %d failed", done, *total_, failed);
        } else {
            std::snprintf(text, sizeof text, "exchange %d, %d failed, %.1f/s", done, failed, rate);
        }
        show(text);
    }
    // A scan's: "scan 12/255, at address 17, 1 answered, 4 s left".
    void update_scan(int done, int address, int answered) {
        if (!due()) return;
        const double rate = rate_of(done);
        std::string text = "scan " + std::to_string(done) + "/" + std::to_string(total_.value_or(0)) + ", at address " +
                           std::to_string(address) + ", " + std::to_string(answered) + " answered";
        if (total_ && rate > 0) text += ", " + duration_text((*total_ - done) / rate) + " left";
        show(text);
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
    bool due() {
        if (!enabled_) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(200)) return false;
        last_ = now;
        return true;
    }
    double rate_of(int done) const {
        const double seconds = std::chrono::duration<double>(last_ - started_).count();
        return seconds > 0 ? done / seconds : 0.0;
    }
    void show(const std::string &text) {
        shown_ = true;
        std::fputs(("\r" + text + "\033[K").c_str(), stderr);
        std::fflush(stderr);
    }
    // "42 s", "3 min 20 s", "2 h 5 min".
    static std::string duration_text(double seconds) {
        const long long whole = static_cast<long long>(seconds + 0.5);
        if (whole < 60) return std::to_string(whole) + " s";
        if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
        return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
    }

    std::chrono::steady_clock::time_point started_;
    std::optional<int> total_;
    bool enabled_;
    bool shares_terminal_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

enum class outcome { answered, failed, interrupted };

// What the library tells of the master's line: the retransmissions of the
// exchange under way and the answer it took, counted from its events; every
// event goes on to the trace's tap, when there is one.
class master_events {
public:
    master_events(const library_line &line, port_tap *tap) : tap_(tap) {
        klov_line_set_observer(line, &master_events::observe, this);
    }
    // A new exchange begins: its first transmission follows.
    void begin() {
        began_ = steady::now();
        answered_ = began_;
        retransmissions_ = 0;
        refused_type_ = -1;
        refused_sequence_ = -1;
        refused_payload_.clear();
    }
    int retransmissions() const { return retransmissions_; }
    // The type, sequence number and payload of the last answer the library
    // refused as not acknowledging an initialize; -1 when none.
    int refused_type() const { return refused_type_; }
    int refused_sequence() const { return refused_sequence_; }
    const std::vector<std::uint8_t> &refused_payload() const { return refused_payload_; }
    // From the exchange's first transmission to the moment the library took
    // the answer, which the wait for stdout or a trace does not lengthen.
    std::int64_t round_trip_us() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(answered_ - began_).count();
    }

private:
    static void KLOV32_CALL observe(void *context, const klov_event *event) noexcept {
        auto *self = static_cast<master_events *>(context);
        if (event->kind == KLOV_EVENT_RETRANSMITTED) ++self->retransmissions_;
        if (event->kind == KLOV_EVENT_NEW) self->answered_ = steady::now();
        if (event->kind == KLOV_EVENT_DROPPED && event->reason == KLOV_ERR_NOT_ACKED) {
            self->refused_type_ = event->type;
            self->refused_sequence_ = event->sequence;
            self->refused_payload_.assign(event->payload, event->payload + event->payload_length);
        }
        if (self->tap_) self->tap_->note_event(*event);
    }

    port_tap *tap_;
    steady::time_point began_{};
    steady::time_point answered_{};
    int retransmissions_ = 0;
    int refused_type_ = -1;
    int refused_sequence_ = -1;
    std::vector<std::uint8_t> refused_payload_;
};

// How a whole exchange of the library (klov_line_exchange,
// klov_line_initialize) ended: its result, or a stop request, which wakes
// the call (the command's stop_waker) so that it returns at once.
outcome ended(const serial_port &port, const library_line &line, std::int32_t result) {
    if (result == 1) return outcome::answered;
    if (klov_line_error(line) == KLOV_ERR_WOKEN) return outcome::interrupted;
    line.check_device(port);
    return outcome::failed;
}

// One data exchange through the line: the library's whole exchange, its
// waits in the kernel, its retransmissions and its bound on the time it
// takes, (retries + 2) x timeout whatever bytes arrive. With a trace, what
// the port passed is shown when it has ended.
outcome exchange(const serial_port &port, const library_line &line, master_events &events,
                 const master_options &options, int address, std::span<const std::uint8_t> payload,
                 std::vector<std::uint8_t> &answer, master_trace *trace) {
    events.begin();
    std::array<std::uint8_t, KLOV_RECEIVE_PAYLOAD_MAX> buffer{};
    std::int32_t length = 0;
    const std::int32_t got = klov_line_exchange(
        line, address, payload.data(), static_cast<std::int32_t>(payload.size()), buffer.data(), &length,
        static_cast<std::int32_t>(buffer.size()), static_cast<std::uint32_t>(options.timeout_ms), options.retries);
    if (trace) trace->show();
    const outcome end = ended(port, line, got);
    if (end == outcome::answered) answer.assign(buffer.begin(), buffer.begin() + length);
    return end;
}

// What a slave answered instead of the acknowledgement with sequence
// number 0 that an initialize asks for, as words: "a response with sequence
// number 0 and 2 bytes 4F 4B |OK|".
std::string answer_instead(int type, int sequence, std::span<const std::uint8_t> payload) {
    std::string out = type == TYPE_ACK        ? "an acknowledgement"
                      : type == TYPE_RESPONSE ? "a response"
                                              : "a packet of type " + type_name(type);
    out += " with sequence number " + std::to_string(sequence);
    if (!payload.empty()) {
        out += " and " + payload_text(payload);
    }
    return out;
}

// How an initialize exchange ended: the retransmissions it took when the
// slave acknowledged, and what else the slave sent, if anything.
struct initialize_result {
    std::optional<int> retransmissions;
    std::string instead;
    bool interrupted = false;
};

// Runs an initialize exchange with the slave at `address` through the
// line's klov_line_initialize: the initialize packet for that address, then
// a wait of timeout_ms for the slave's answer, sent again up to `retries`
// times, within the bound of every exchange. Its packets are in the traffic log like every other.
//
// Whether the slave acknowledged is the library's verdict: an answer with
// data is not an acknowledgement, and the exchange then ends with
// KLOV_ERR_NOT_ACKED; the last such answer is told as what came
// instead.
//
// Used to reset the addressed slave before the first exchange, so that it
// takes the first data packet of this run as new whatever the previous
// master left behind (a restarted master's first packet carries the
// sequence number that a previous run's first packet carried, and a slave
// that was not reset would answer it from its stored answer); for --init;
// and for each address of --scan.
initialize_result initialize_exchange(const serial_port &port, const library_line &line, master_events &events,
                                      int address, int timeout_ms, int retries, master_trace *trace) {
    initialize_result result;
    events.begin();
    const std::int32_t got = klov_line_initialize(line, address, static_cast<std::uint32_t>(timeout_ms), retries);
    if (trace) trace->show();
    const outcome end = ended(port, line, got);
    if (end == outcome::interrupted) {
        result.interrupted = true;
    } else if (end == outcome::answered) {
        result.retransmissions = events.retransmissions();
    } else if (klov_line_error(line) == KLOV_ERR_NOT_ACKED) {
        result.instead = answer_instead(events.refused_type(), events.refused_sequence(), events.refused_payload());
    }
    return result;
}

// "no answer from the slave at address 5 after 3 retransmissions", or what
// it answered instead.
std::string no_initialize_text(int address, int retries, const initialize_result &result) {
    const std::string slave = "the slave at address " + std::to_string(address);
    if (result.instead.empty()) return "no answer from " + slave + " after " + retransmissions(retries);
    return slave + " answered with " + result.instead + " instead of an acknowledgement with sequence number 0, " +
           "after " + retransmissions(retries);
}

// The bounds of a scan's initialize exchanges when --timeout and --retries
// are not given: one transmission per address, and a wait of 100 ms plus
// the time of 20 characters at the port's rate (the initialize and the
// acknowledgement are 16 bytes on the wire), so that 255 silent addresses
// at 9600 baud take about 31 s instead of the 17 min of the defaults.
constexpr int SCAN_RETRIES = 0;
int scan_timeout_ms(const port_settings &port) {
    tty32::line_mode mode;
    const int bits = tty32::parse_line_mode(port.mode, mode) ? tty32::character_bits(mode) : 11;
    return 100 + static_cast<int>((20LL * bits * 1000 + port.baud - 1) / port.baud);
}

// What a scan has found so far.
struct scan_state {
    std::vector<int> answered;
    int scanned = 0;
};

// The scan's closing line, also after a stop: which of the addresses
// scanned answered.
void report_scan(const master_options &options, const scan_state &scan, bool interrupted) {
    if (options.json) {
        nlohmann::json object = {{"kind", "scan summary"}, {"scanned", scan.scanned}, {"answered", scan.answered}};
        if (interrupted) object["interrupted"] = true;
        say_json(object);
        return;
    }
    if (options.quiet) return;
    std::string list;
    for (const int address : scan.answered) list += " " + std::to_string(address);
    say("scan: " + std::to_string(scan.answered.size()) + " of " + std::to_string(scan.scanned) +
        (scan.scanned == 1 ? " address" : " addresses") + " answered" + (list.empty() ? "" : ":" + list) +
        (interrupted ? " (interrupted after " + std::to_string(scan.scanned) + " of " +
                           std::to_string(options.scan->size()) + ")"
                     : std::string()));
}

// What the run has done so far, and how it ends: after the last payload,
// or on a stop request in any phase.
struct master_run {
    enum class phase { initialize, reset, exchanges, scan };

    master_run(const master_options &given, const result_time &clock) : options(given), when(clock) {}

    const master_options &options;
    const result_time &when;
    master_trace *trace = nullptr;
    pcap_file *pcap = nullptr;
    phase now = phase::initialize;
    // The address being reset, or exchanged with next.
    int address = 0;
    std::optional<progress_line> progress;
    steady::time_point started = steady::now();
    int done = 0;
    int failed = 0;
    int retransmitted = 0;
    round_trips trips;
    scan_state scan;

    int finish(bool interrupted) {
        if (progress) progress->erase();
        if (trace) {
            trace->finish();
            trace->print();
        }
        const int code = finish_run(interrupted);
        return pcap && !pcap->check() ? EXIT_FAILED : code;
    }

    int finish_run(bool interrupted) {
        if (interrupted && now == phase::initialize) {
            say("initialize: interrupted");
            complain("interrupted while initializing the slave at address 1");
            return exit_code_after_stop(EXIT_FAILED);
        }
        if (interrupted && now == phase::scan) {
            report_scan(options, scan, true);
            complain("interrupted while scanning, after " + std::to_string(scan.scanned) + " of " +
                     std::to_string(options.scan->size()) + " addresses");
            return exit_code_after_stop(EXIT_FAILED);
        }
        if (interrupted && now == phase::reset) {
            complain("interrupted while resetting the slave at address " + std::to_string(address));
            return exit_code_after_stop(EXIT_FAILED);
        }
        if (options.stats) report_stats();
        if (interrupted) {
            complain("interrupted after " + plural(static_cast<std::size_t>(done), "exchange", "exchanges"));
            return exit_code_after_stop(EXIT_FAILED);
        }
        return failed == 0 ? EXIT_OK : EXIT_FAILED;
    }

    // "stats: 2 exchanges in 0.041 s, 48.8 exchanges/s, 1 retransmission,
    // 0 failed", then the round trips of the answered ones: "round trip:
    // min 1.020 ms, avg 1.310 ms, max 1.600 ms, p99 1.600 ms (2 answered)".
    void report_stats() const {
        const double seconds = std::chrono::duration<double>(steady::now() - started).count();
        if (options.json) {
            nlohmann::json object = {{"kind", "stats"},
                                     {"exchanges", done},
                                     {"seconds", seconds},
                                     {"retransmissions", retransmitted},
                                     {"failed", failed}};
            if (trips.count() > 0) {
                object["round_trip_us"] = {{"min", trips.min()},
                                           {"avg", std::llround(trips.mean())},
                                           {"max", trips.max()},
                                           {"p99", trips.p99()},
                                           {"answered", trips.count()}};
            }
            say_json(object);
            return;
        }
        char rate[64];
        std::snprintf(rate, sizeof rate, "%.3f s, %.1f exchanges/s", seconds, seconds > 0 ? done / seconds : 0.0);
        say("stats: " + std::to_string(done) + " exchanges in " + rate + ", " + retransmissions(retransmitted) + ", " +
            std::to_string(failed) + " failed");
        if (trips.count() == 0) return;
        say("round trip: min " + milliseconds_text(trips.min()) + ", avg " +
            milliseconds_text(std::llround(trips.mean())) + ", max " + milliseconds_text(trips.max()) + ", p99 " +
            milliseconds_text(trips.p99()) + " (" + std::to_string(trips.count()) + " answered)");
    }

    // A stop during a wait: the exchange under way is reported as such.
    int finish_stopped() {
        if (now == phase::exchanges) {
            if (progress) progress->clear();
            report_exchange(options, when, {done + 1, address, "interrupted", {}, 0, {}, when.us(steady::now()), {}});
        }
        return finish(true);
    }
};

// --scan: an initialize exchange with each address of the list, one line
// (or JSON object) per address, then which answered. Exit 0 when at least
// one did; -1 after a stop request.
int run_scan(const serial_port &port, const library_line &line, master_events &events, const master_options &options,
             master_run &state) {
    const int timeout_ms = options.timeout_given ? options.timeout_ms : scan_timeout_ms(options.port);
    const int retries = options.retries_given ? options.retries : SCAN_RETRIES;
    if (!options.timeout_given || !options.retries_given) {
        // Said on stderr, so that stdout keeps one line per address.
        complain("scan: --timeout " + std::to_string(timeout_ms) + " --retries " + std::to_string(retries) +
                 " per address (give --timeout and --retries for others)");
    }
    const std::vector<int> &addresses = *options.scan;
    state.progress.emplace(static_cast<int>(addresses.size()), !options.quiet && !options.json && !options.verbose);
    for (const int address : addresses) {
        if (stop_requested()) break;
        state.progress->update_scan(state.scan.scanned, address, static_cast<int>(state.scan.answered.size()));
        if (state.trace) state.trace->begin("scan", address);
        const initialize_result result =
            initialize_exchange(port, line, events, address, timeout_ms, retries, state.trace);
        if (result.interrupted) break;
        ++state.scan.scanned;
        const bool acknowledged = result.retransmissions.has_value();
        if (acknowledged) state.scan.answered.push_back(address);
        state.progress->clear();
        // Each address's line is a result line: it carries its time as an
        // exchange's does (time_us, and with --time the text's time column).
        const std::int64_t time_us = state.when.us(steady::now());
        if (options.json) {
            nlohmann::json object = {{"kind", "scan"},
                                     {"address", address},
                                     {"result", acknowledged             ? "answered"
                                                : result.instead.empty() ? "silent"
                                                                         : "other"},
                                     {"retransmissions", acknowledged ? *result.retransmissions : retries}};
            if (!acknowledged && !result.instead.empty()) object["answer"] = result.instead;
            state.when.add_to(object, time_us);
            say_json(object);
        } else if (acknowledged) {
            say(state.when.prefix(time_us) + "address " + std::to_string(address) + ": answered, " +
                retransmissions(*result.retransmissions));
        } else if (!options.quiet) {
            say(state.when.prefix(time_us) + "address " + std::to_string(address) + ": " +
                (result.instead.empty()
                     ? "no answer after " + retransmissions(retries)
                     : "answered with " + result.instead + " instead of an acknowledgement with sequence number 0"));
        }
    }
    if (stop_requested()) return -1;
    state.progress->erase();
    report_scan(options, state.scan, false);
    return state.scan.answered.empty() ? EXIT_FAILED : EXIT_OK;
}

// The addresses of --address, each once, in the order of their first
// appearance: the slaves to reset before the first exchange.
std::vector<int> distinct(const std::vector<int> &addresses) {
    std::vector<int> out;
    for (const int address : addresses) {
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    return out;
}

int run_master(const master_options &options) {
    payload_source source(options);
    if (!options.from_stdin) {
        for (const int address : distinct(options.addresses)) {
            const std::string problem = payload_problem(address, source.fixed());
            if (!problem.empty()) throw usage_error(problem);
        }
    }
    check_capture_paths({{"--pcap", options.pcap}}, {{"the port", options.port.device}});
    install_stop_handlers();
    // With -v or --pcap the port is tapped from the open on; with --pcap
    // alone the trace only feeds the capture.
    std::optional<pcap_file> pcap;
    if (!options.pcap.empty()) pcap.emplace(options.pcap, role_directions());
    std::optional<port_tap> tap;
    std::optional<master_trace> trace;
    if (options.verbose || pcap) {
        tap.emplace(port_tap::clock::now());
        trace.emplace(options.json, tapped_source(*tap, pcap ? &*pcap : nullptr));
        if (options.wall_time) trace->set_time(monitor::wall_time_from(tap->start()));
        if (!options.verbose) trace->mute();
    }
    // The result lines count on the trace's clock, when there is one.
    const result_time when(tap ? tap->start() : steady::now(), options.wall_time, options.time_given);
    serial_port port(options.port);
    const library_line line(port);
    if (tap) tap->attach(port.id());
    master_events events(line, tap ? &*tap : nullptr);
    if (options.verbose) port.note_line_time();
    master_run state(options, when);
    state.trace = trace ? &*trace : nullptr;
    state.pcap = pcap ? &*pcap : nullptr;
    const stop_finisher on_stop([&state] { return state.finish_stopped(); });
    // A stop request ends the library's exchange under way at once; the run
    // then reports it as interrupted.
    const stop_waker wake_on_stop([&line] { klov_line_wake(line); });

    if (options.scan) {
        state.now = master_run::phase::scan;
        const int code = run_scan(port, line, events, options, state);
        if (code < 0) return state.finish(true);
        if (trace) {
            trace->finish();
            trace->print();
        }
        return pcap && !pcap->check() ? EXIT_FAILED : code;
    }

    if (options.init) {
        if (trace) trace->begin("initialize");
        // The bounds of the library's own initialize of address 1 (three
        // transmissions, each followed by a wait of 3 s), unless --timeout
        // or --retries say otherwise.
        const int timeout_ms = options.timeout_given ? options.timeout_ms : KLOV_INIT_TIMEOUT_MS;
        const int retries = options.retries_given ? options.retries : KLOV_INIT_RETRIES;
        const initialize_result init =
            initialize_exchange(port, line, events, KLOV_INIT_ADDRESS, timeout_ms, retries, state.trace);
        warn_once_if_log_loses_records();
        if (init.interrupted) return state.finish(true);
        if (!init.retransmissions) {
            say("initialize: " + no_initialize_text(1, retries, init));
            return EXIT_FAILED;
        }
        if (!options.quiet && !options.json) {
            say("initialize: the slave at address 1 answered, " + retransmissions(*init.retransmissions));
        }
    }

    // Each slave polled is reset before its first exchange; after --init
    // the slave at address 1 has just been. A slave that does not answer
    // its reset ends the run, polling several addresses too: its exchanges
    // could be taken for repeats of an earlier run's.
    state.now = master_run::phase::reset;
    for (const int address : options.no_reset ? std::vector<int>{} : distinct(options.addresses)) {
        if (options.init && (address & 0xFF) == 1) continue;
        state.address = address;
        if (trace) trace->begin("reset");
        const initialize_result reset =
            initialize_exchange(port, line, events, address, options.timeout_ms, options.retries, state.trace);
        warn_once_if_log_loses_records();
        if (reset.interrupted) return state.finish(true);
        if (!reset.retransmissions) {
            say("reset: " + no_initialize_text(address, options.retries, reset) + " (--no-reset skips the reset)");
            return EXIT_FAILED;
        }
    }

    state.now = master_run::phase::exchanges;
    state.progress.emplace(source.total(), !options.quiet && !options.json && !options.verbose);
    state.started = steady::now();
    bool interrupted = false;
    // With --interval each exchange starts one period after the one before
    // (at once when that one took longer), as a poller's do; with several
    // addresses each period polls the next address in turn.
    auto next_start = steady::now();
    while (auto next = source.next()) {
        state.address = options.addresses[static_cast<std::size_t>(state.done) % options.addresses.size()];
        if (options.interval_ms > 0 && state.done > 0) {
            next_start += std::chrono::milliseconds(options.interval_ms);
            const auto now = steady::now();
            if (next_start < now) next_start = now;
            if (!sleep_unless_stopped(ms_until(next_start))) {
                interrupted = true;
                break;
            }
        }
        const std::vector<std::uint8_t> *payload = &next->bytes;
        const std::string problem =
            next->overlong ? "a line of more than " + std::to_string(STDIN_LINE_MAX) + " bytes does not fit a packet"
            : options.from_stdin ? payload_problem(state.address, *payload)
                                 : std::string();
        exchange_result r{state.done + 1, state.address, "", {}, 0, {}, 0, {}};
        if (!problem.empty()) {
            state.progress->clear();
            r.result = "refused";
            r.reason = problem;
            r.time_us = when.us(steady::now());
            report_exchange(options, when, r);
            ++state.done;
            ++state.failed;
            continue;
        }
        std::vector<std::uint8_t> answer;
        if (trace) trace->begin("exchange", state.done + 1);
        const outcome result = exchange(port, line, events, options, state.address, *payload, answer, state.trace);
        r.time_us = when.us(steady::now());
        warn_once_if_log_loses_records();
        r.retransmissions = events.retransmissions();
        state.retransmitted += r.retransmissions;
        state.progress->clear();
        if (result == outcome::interrupted) {
            interrupted = true;
            r.result = "interrupted";
            report_exchange(options, when, r);
            break;
        }
        ++state.done;
        if (result == outcome::answered) {
            r.result = "answered";
            r.answer = answer;
            r.round_trip_us = events.round_trip_us();
            state.trips.add(*r.round_trip_us);
        } else {
            ++state.failed;
            r.result = "failed";
        }
        report_exchange(options, when, r);
        state.progress->update(state.done, state.failed);
        if (stop_requested()) {
            interrupted = true;
            break;
        }
    }
    return state.finish(interrupted || stop_requested());
}

}  // namespace

void add_master_command(CLI::App &app, command_run &run) {
    auto options = std::make_shared<master_options>();
    auto *sub = app.add_subcommand("master", "Run exchanges with a slave on a port and print the answers");
    add_port_options(*sub, options->port);
    const auto address_list = [](const std::string &option, std::vector<int> &into, const std::string &example) {
        return [option, &into, example](const std::string &text) {
            std::string problem;
            auto parsed = parse_address_list(text, problem);
            if (!parsed) throw CLI::ValidationError(option, problem + "; give addresses such as " + example);
            into = std::move(*parsed);
        };
    };
    auto *address = sub->add_option_function<std::string>(
                           "--address", address_list("--address", options->addresses, "5, 2,5,17 or 0x10-0x12"),
                           "The slave's address; a list such as 2,5,17 polls them in turn, one exchange each "
                           "(ranges A-B or A:B too)")
                        ->type_name("N[,N...]");
    auto *timeout =
        sub->add_option("--timeout", options->timeout_ms, "Milliseconds to wait for an answer before sending again")
            ->capture_default_str()
            ->transform(whole_number(0, 3600000));
    auto *retries = sub->add_option("--retries", options->retries, "Retransmissions before an exchange fails")
                        ->capture_default_str()
                        ->transform(whole_number(0, 1000000));
    auto *init = sub->add_flag(
        "--init", options->init,
        "Initialize the slave at address 1 first, with the bounds of the library's klov_master_initialize "
        "(3 transmissions, each followed by a wait of 3 s); given --timeout or --retries, with those instead");
    auto *no_reset = sub->add_flag(
        "--no-reset", options->no_reset,
        "Do not reset the addressed slave before the first exchange (by default an initialize packet for "
        "its address restarts its sequence numbering, so that no answer left from an earlier run is taken)");
    auto *count = sub->add_option("--count", options->count,
                                  "Number of exchanges with the same payload, with each address of --address "
                                  "(with --interval: until stopped unless given)")
                      ->capture_default_str()
                      ->transform(whole_number(1, INT_OPTION_MAX));
    auto *interval =
        sub->add_option("--interval", options->interval_ms,
                        "Poll: start an exchange every MS milliseconds (at once when the one before took longer), "
                        "with the next address of --address each time, until stopped or --count rounds")
            ->transform(whole_number(1, 86400000));
    options->scan.emplace();
    auto *scan = sub->add_option_function<std::string>(
                        "--scan",
                        [options, list = address_list("--scan", *options->scan, "1-20, 1:20, 0x10-0x1f or 1,5,9")](
                            const std::string &text) {
                            list(text);
                            // Each address once, in the order given.
                            *options->scan = distinct(*options->scan);
                        },
                        "Which addresses answer an initialize: one line per address of a list (such as 1-20, 1:20 or "
                        "1,5,9); without --timeout and --retries with short ones suited to a scan (said on stderr); "
                        "this resets each answering slave's sequence numbering")
                     ->type_name("LIST");
    scan->excludes(address)->excludes(init)->excludes(no_reset)->excludes(count)->excludes(interval);
    sub->add_flag("--stats", options->stats,
                  "End with exchanges per second, retransmissions, failures and the round trips' min/avg/max/p99");
    add_payload_options(*sub, options->payload, "Payload");
    auto *from_stdin =
        sub->add_flag("--stdin", options->from_stdin,
                      "One exchange per line of standard input, the line (without its line feed) as payload");
    from_stdin->excludes("--data")->excludes("--text")->excludes(count)->excludes(interval)->excludes(scan);
    scan->excludes("--data")->excludes("--text")->excludes("--stats");
    sub->add_flag("--json", options->json, "One JSON object per exchange (and for --stats)");
    auto *quiet = sub->add_flag("-q,--quiet", options->quiet, "Only the results: no initialize line, no progress line");
    sub->add_flag("-v,--verbose", options->verbose,
                  "Trace every frame sent and received, with its time in us since the start, its phase (initialize, "
                  "reset, exchange N) and, for each packet sent, its retransmission count; with --json as JSON lines")
        ->excludes(quiet);
    auto *time = add_time_option(*sub, options->wall_time);
    time->description(time->get_description() + "; given, the result lines carry their time too");
    sub->add_option("--pcap", options->pcap,
                    "Write every run of bytes the port sent (tx) and received (rx) to FILE as a pcap capture for "
                    "Wireshark, with its wall-clock time; with or without -v");
    add_device_hint(*sub, "master");
    sub->footer("Example: klov master --port /dev/ttyUSB0 --address 5 --baud 115200 --mode 8E1 --text hello\n"
                "Trace:   klov master --port /dev/ttyUSB0 --address 5 --retries 5 --text hello -v\n"
                "Capture: klov master --port /dev/ttyUSB0 --address 5 --text hello -v --pcap master.pcap\n"
                "Poll:    klov master --port /dev/ttyUSB0 --address 2,5,17 --data 01 --interval 500\n"
                "Scan:    klov master --port /dev/ttyUSB0 --scan 1-20");
    sub->callback([options, address, scan, timeout, retries, count, time, &run] {
        options->timeout_given = timeout->count() > 0;
        options->retries_given = retries->count() > 0;
        options->count_given = count->count() > 0;
        options->time_given = time->count() > 0;
        if (scan->count() > 0) {
            run = [options] { return run_master(*options); };
            return;
        }
        options->scan.reset();
        if (address->count() == 0) throw usage_error("master: give --address, or --scan LIST");
        if (!options->payload.hex && !options->payload.text && !options->from_stdin) {
            throw usage_error("master: give one of --data, --text or --stdin");
        }
        run = [options] { return run_master(*options); };
    });
}

}  // namespace klov::tool
