// klov master: runs exchanges with one slave through klov_send_data and
// klov_get_response.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "core/errors.hpp"
#include "core/input.hpp"
#include "core/options.hpp"
#include "core/output.hpp"
#include "core/port.hpp"
#include "core/signals.hpp"
#include "hex.hpp"
#include "klov32.h"
#include "packet_dump.hpp"
#include "trace/pcap_file.hpp"
#include "trace/port_tap.hpp"
#include "trace/trace.hpp"
#include "tty32.h"

namespace klov::tool {

namespace {

struct master_options {
    port_settings port;
    int address = 1;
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
    // --scan FIRST-LAST: the addresses to initialize, one at a time.
    std::optional<std::pair<int, int>> scan;
    bool stats = false;
    payload_option payload;
    bool from_stdin = false;
    bool no_reset = false;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    std::string pcap;
    bool wall_time = false;
};

// One exchange's result: a text line, or with --json one object (the
// answer's payload in the frame fields of every JSON output).
void report_exchange(const master_options &options, int number, const std::string &result,
                     std::span<const std::uint8_t> answer, int retries, const std::string &text) {
    if (!options.json) {
        say("exchange " + std::to_string(number) + ": " + text);
        return;
    }
    nlohmann::json object = {{"kind", "exchange"}, {"number", number}, {"result", result}};
    if (result == "answered") {
        object.update(
            frame_to_json({options.address & 0xFF, answer.empty() ? TYPE_ACK : TYPE_RESPONSE, 0, answer, "ok"}));
        object.erase("sequence");
    }
    if (result != "refused") object["retransmissions"] = retries;
    if (result == "refused") object["reason"] = text;
    say_json(object);
}

using steady = std::chrono::steady_clock;

std::int32_t ms_until(steady::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count();
    return left <= 0 ? 0 : static_cast<std::int32_t>(left);
}

// Why payload cannot be sent, or empty when it can: the packet must build
// under every sequence number (its check bytes, and so the number of
// doubled DLE bytes, depend on it), and a receiver must be able to take it.
std::string payload_problem(int address, std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, KLOV_PACKET_MAX> scratch{};
    for (int sequence = 0; sequence < 16; ++sequence) {
        if (klov_make_packet(address, TYPE_DATA, sequence, payload.data(), static_cast<std::int32_t>(payload.size()),
                             scratch.data(), static_cast<std::int32_t>(scratch.size())) < 0) {
            return payload_too_long(payload.size());
        }
    }
    if (payload.size() > KLOV_RECEIVE_PAYLOAD_MAX) return payload_not_receivable(payload.size());
    return {};
}

std::string retransmissions(int n) { return std::to_string(n) + (n == 1 ? " retransmission" : " retransmissions"); }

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
            if (total() && given_ == options_.count) return std::nullopt;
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
    // --interval without --count.
    std::optional<int> total() const {
        if (options_.from_stdin || (options_.interval_ms > 0 && !options_.count_given)) return std::nullopt;
        return options_.count;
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
    // At most five times a second.
    void update(int done, int failed) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        shown_ = true;
        const double seconds = std::chrono::duration<double>(now - started_).count();
        const double rate = seconds > 0 ? done / seconds : 0.0;
        char text[128];
        if (total_ && rate > 0) {
            const double left = (*total_ - done) / rate;
            std::snprintf(text, sizeof text, "\rexchange %d/%d, %d failed, %.1f/s, %s left\033[K", done, *total_,
                          failed, rate, duration_text(left).c_str());
        } else if (total_) {
            std::snprintf(text, sizeof text, "\rexchange %d/%d, %d failed\033[K", done, *total_, failed);
        } else {
            std::snprintf(text, sizeof text, "\rexchange %d, %d failed, %.1f/s\033[K", done, failed, rate);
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

// One exchange through the library. Between calls of klov_get_response the
// master waits in the kernel until bytes arrive or until the response timer
// can have expired: timeout after the last transmission or after the last
// call that found bytes waiting (bytes of a reply restart the library's
// timer). So a silent line costs one wake-up per timeout, and a reply is
// taken as soon as its bytes are there. Stray bytes that do not restart the
// library's timer can make this deadline later than the library's, by at
// most one timeout per transmission.
//
// With a trace, what the port passed is shown after each library call.
outcome exchange(const serial_port &port, const master_options &options, std::span<const std::uint8_t> payload,
                 std::vector<std::uint8_t> &answer, master_trace *trace) {
    const std::int32_t sent =
        klov_send_data(port.id(), options.address, static_cast<std::uint32_t>(options.timeout_ms), options.retries,
                       payload.data(), static_cast<std::int32_t>(payload.size()));
    if (trace) trace->show();
    if (sent != 1) return outcome::failed;
    const auto timeout = std::chrono::milliseconds(options.timeout_ms);
    auto deadline = steady::now() + timeout;
    int retries_seen = klov_get_retries(0);
    bool bytes_waited = false;
    std::array<std::uint8_t, KLOV_PACKET_MAX> buffer{};
    for (;;) {
        std::int32_t length = 0;
        const std::int32_t got =
            klov_get_response(port.id(), buffer.data(), &length, static_cast<std::int32_t>(buffer.size()));
        if (trace) trace->show();
        if (got == 1) {
            answer.assign(buffer.begin(), buffer.begin() + length);
            return outcome::answered;
        }
        if (got < 0) return outcome::failed;
        if (stop_requested()) return outcome::interrupted;
        const int retries_now = klov_get_retries(0);
        if (retries_now != retries_seen || bytes_waited) deadline = steady::now() + timeout;
        retries_seen = retries_now;
        // At least a millisecond: the library's timer may expire a tick
        // after this deadline.
        bytes_waited = port.wait_input(std::max<std::int32_t>(1, ms_until(deadline))) > 0;
    }
}

// What a slave answered instead of the acknowledgement with sequence
// number 0 that an initialize asks for, as words: "a response with sequence
// number 0 and 2 bytes 4F 4B |OK|". Empty when it answered nothing else.
std::string answer_instead(const BodyInfo &body) {
    std::string out = body.type == TYPE_ACK        ? "an acknowledgement"
                      : body.type == TYPE_RESPONSE ? "a response"
                                                   : "a packet of type " + type_name(body.type);
    out += " with sequence number " + std::to_string(body.sequence);
    if (!body.payload.empty()) {
        out += " and " + std::to_string(body.payload.size()) + (body.payload.size() == 1 ? " byte " : " bytes ") +
               format_hex(body.payload) + " |" + printable_text(body.payload) + "|";
    }
    return out;
}

// How an initialize exchange ended: the retransmissions it took when the
// slave acknowledged, and what else the slave sent, if anything.
struct initialize_result {
    std::optional<int> retransmissions;
    std::string instead;
};

// The most bytes an initialize exchange takes from the port between two
// looks at its deadline: two packets' worth.
constexpr std::size_t INITIALIZE_READ_MAX = 2 * KLOV_PACKET_MAX;

// Runs an initialize exchange with the slave at `address` over the port:
// the initialize packet for that address, then a wait of timeout_ms for the
// acknowledgement with sequence number 0 that a slave gives it, sent again
// up to `retries` times. The library's own initialize goes to address 1
// only, with fixed bounds; this one serves any address and the master's
// --timeout and --retries. Its packets are not in the traffic log.
//
// Used to reset the addressed slave before the first exchange, so that it
// takes the first data packet of this run as new whatever the previous
// master left behind (a restarted master's first packet carries the
// sequence number that a previous run's first packet carried, and a slave
// that was not reset would answer it from its stored answer); for --init
// with bounds of its own; and for each address of --scan.
initialize_result initialize_exchange(const serial_port &port, int address, int timeout_ms, int retries) {
    std::array<std::uint8_t, KLOV_PACKET_MAX> packet{};
    const std::int32_t length =
        klov_make_packet(address, TYPE_INIT, 0, nullptr, 0, packet.data(), static_cast<std::int32_t>(packet.size()));
    initialize_result result;
    std::vector<std::uint8_t> heard;
    for (int transmission = 0; transmission <= retries; ++transmission) {
        if (ttyFlushComm(port.id(), 0) < 0 || ttyFlushComm(port.id(), 1) < 0 ||
            ttyWriteCommBlock(port.id(), packet.data(), length) < 0) {
            port.throw_lost(errno);
        }
        heard.clear();
        const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const std::int32_t left = ms_until(deadline);
            if (left == 0) break;
            if (port.wait_input(left) <= 0) continue;
            // A bounded take per look, so that a peer that never stops
            // sending cannot hold the exchange past its deadline.
            std::int32_t cell = 0;
            for (std::size_t taken = 0; taken < INITIALIZE_READ_MAX && ttyReadCommByte(port.id(), &cell) == 1;
                 ++taken) {
                heard.push_back(static_cast<std::uint8_t>(cell));
            }
            for (const CaptureItem &item : decode_capture(heard)) {
                if (item.kind != CaptureItem::Kind::frame) continue;
                const BodyInfo body = describe_body(item.body);
                if (!body.sum_ok || !body.has_header || body.address != (address & 0xFF)) continue;
                if (body.type == TYPE_ACK && body.sequence == 0) {
                    result.retransmissions = transmission;
                    return result;
                }
                result.instead = answer_instead(body);
            }
            // A reply is a few bytes; what runs longer is noise.
            if (heard.size() > KLOV_PACKET_MAX) heard.erase(heard.begin(), heard.end() - KLOV_PACKET_MAX);
        }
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

// klov_master_initialize blocks until its exchange ends, up to three waits
// of 3 s; it runs on a thread of its own while this thread is parked, so
// that a stop request ends the command at once (the library's thread goes
// with the process; the OS closes the port).
std::int32_t initialize_address_1(const serial_port &port) {
    std::promise<std::int32_t> done;
    std::future<std::int32_t> result = done.get_future();
    std::thread worker(
        [&port, promise = std::move(done)]() mutable { promise.set_value(klov_master_initialize(port.id())); });
    {
        parked_wait parked;
        result.wait();
    }
    worker.join();
    return result.get();
}

// What the run has done so far, and how it ends: after the last payload,
// or on a stop request in any phase.
struct master_run {
    enum class phase { initialize, reset, exchanges, scan };

    explicit master_run(const master_options &given) : options(given) {}

    const master_options &options;
    master_trace *trace = nullptr;
    pcap_file *pcap = nullptr;
    phase now = phase::initialize;
    std::optional<progress_line> progress;
    steady::time_point started = steady::now();
    int done = 0;
    int failed = 0;
    int retransmitted = 0;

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
            complain("interrupted while scanning");
            return exit_code_after_stop(EXIT_FAILED);
        }
        if (interrupted && now == phase::reset) {
            complain("interrupted while resetting the slave at address " + std::to_string(options.address));
            return exit_code_after_stop(EXIT_FAILED);
        }
        if (options.stats) {
            const double seconds = std::chrono::duration<double>(steady::now() - started).count();
            char rate[64];
            std::snprintf(rate, sizeof rate, "%.3f s, %.1f exchanges/s", seconds, seconds > 0 ? done / seconds : 0.0);
            if (options.json) {
                say_json({{"kind", "stats"},
                          {"exchanges", done},
                          {"seconds", seconds},
                          {"retransmissions", retransmitted},
                          {"failed", failed}});
            } else {
                say("stats: " + std::to_string(done) + " exchanges in " + rate + ", " + retransmissions(retransmitted) +
                    ", " + std::to_string(failed) + " failed");
            }
        }
        if (interrupted) {
            complain("interrupted after " + std::to_string(done) + " exchanges");
            return exit_code_after_stop(EXIT_FAILED);
        }
        return failed == 0 ? EXIT_OK : EXIT_FAILED;
    }

    // A stop during a wait: the exchange under way is reported as such.
    int finish_stopped() {
        if (now == phase::exchanges) {
            if (progress) progress->clear();
            report_exchange(options, done + 1, "interrupted", {}, 0, "interrupted");
        }
        return finish(true);
    }
};

// --scan: an initialize exchange with each address of the range, one line
// (or JSON object) per address, then which answered. Exit 0 when at least
// one did; -1 after a stop request.
int run_scan(const serial_port &port, const master_options &options, master_trace *trace) {
    std::vector<int> answered;
    const auto [first, last] = *options.scan;
    for (int address = first; address <= last && !stop_requested(); ++address) {
        if (trace) trace->begin("scan", address);
        const initialize_result result = initialize_exchange(port, address, options.timeout_ms, options.retries);
        if (trace) trace->show();
        const bool acknowledged = result.retransmissions.has_value();
        if (acknowledged) answered.push_back(address);
        if (options.json) {
            nlohmann::json object = {{"kind", "scan"},
                                     {"address", address},
                                     {"result", acknowledged             ? "answered"
                                                : result.instead.empty() ? "silent"
                                                                         : "other"},
                                     {"retransmissions", acknowledged ? *result.retransmissions : options.retries}};
            if (!acknowledged && !result.instead.empty()) object["answer"] = result.instead;
            say_json(object);
        } else if (acknowledged) {
            say("address " + std::to_string(address) + ": answered, " + retransmissions(*result.retransmissions));
        } else if (!options.quiet) {
            say("address " + std::to_string(address) + ": " +
                (result.instead.empty()
                     ? "no answer after " + retransmissions(options.retries)
                     : "answered with " + result.instead + " instead of an acknowledgement with sequence number 0"));
        }
    }
    if (stop_requested()) return -1;
    const int scanned = last - first + 1;
    if (options.json) {
        say_json({{"kind", "scan summary"}, {"scanned", scanned}, {"answered", answered}});
    } else if (!options.quiet) {
        std::string list;
        for (const int address : answered) list += " " + std::to_string(address);
        say("scan: " + std::to_string(answered.size()) + " of " + std::to_string(scanned) +
            (scanned == 1 ? " address" : " addresses") + " answered" + (list.empty() ? "" : ":" + list));
    }
    return answered.empty() ? EXIT_FAILED : EXIT_OK;
}

int run_master(const master_options &options) {
    payload_source source(options);
    if (!options.from_stdin) {
        const std::string problem = payload_problem(options.address, source.fixed());
        if (!problem.empty()) throw usage_error(problem);
    }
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
    serial_port port(options.port);
    if (tap) tap->attach(port.id());
    if (options.verbose) port.note_line_time();
    master_run state(options);
    state.trace = trace ? &*trace : nullptr;
    state.pcap = pcap ? &*pcap : nullptr;
    const stop_finisher on_stop([&state] { return state.finish_stopped(); });

    if (options.scan) {
        state.now = master_run::phase::scan;
        const int code = run_scan(port, options, state.trace);
        if (code < 0) return state.finish(true);
        if (trace) {
            trace->finish();
            trace->print();
        }
        return pcap && !pcap->check() ? EXIT_FAILED : code;
    }

    if (options.init) {
        if (trace) trace->begin("initialize");
        // The library's initialize has fixed bounds (three transmissions,
        // each followed by a wait of 3 s). Given --timeout or --retries, the
        // same exchange runs here with them instead, as the user asked.
        int taken = 0;
        bool answered = false;
        initialize_result own;
        if (options.timeout_given || options.retries_given) {
            own = initialize_exchange(port, 1, options.timeout_ms, options.retries);
            answered = own.retransmissions.has_value();
            taken = answered ? *own.retransmissions : options.retries;
        } else {
            const int before = klov_get_retries(0);
            answered = initialize_address_1(port) == 1;
            taken = klov_get_retries(0) - before;
        }
        if (trace) trace->show();
        warn_once_if_log_loses_records();
        if (!answered) {
            say("initialize: " + no_initialize_text(1, taken, own));
            return EXIT_FAILED;
        }
        if (!options.quiet && !options.json) {
            say("initialize: the slave at address 1 answered, " + retransmissions(taken));
        }
    }

    // After --init the slave at address 1 has just been reset.
    state.now = master_run::phase::reset;
    if (!options.no_reset && !(options.init && (options.address & 0xFF) == 1)) {
        if (trace) trace->begin("reset");
        const initialize_result reset = initialize_exchange(port, options.address, options.timeout_ms, options.retries);
        if (trace) trace->show();
        if (!reset.retransmissions) {
            say("reset: " + no_initialize_text(options.address, options.retries, reset) +
                " (--no-reset skips the reset)");
            return EXIT_FAILED;
        }
    }

    state.now = master_run::phase::exchanges;
    state.progress.emplace(source.total(), !options.quiet && !options.json && !options.verbose);
    state.started = steady::now();
    bool interrupted = false;
    // With --interval each exchange starts one period after the one before
    // (at once when that one took longer), as a poller's do.
    auto next_start = steady::now();
    while (auto next = source.next()) {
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
            : options.from_stdin ? payload_problem(options.address, *payload)
                                 : std::string();
        if (!problem.empty()) {
            state.progress->clear();
            report_exchange(options, state.done + 1, "refused", {}, 0, "FAILED, " + problem);
            ++state.done;
            ++state.failed;
            continue;
        }
        const int before = klov_get_retries(0);
        std::vector<std::uint8_t> answer;
        if (trace) trace->begin("exchange", state.done + 1);
        const outcome result = exchange(port, options, *payload, answer, state.trace);
        warn_once_if_log_loses_records();
        const int retries = klov_get_retries(0) - before;
        state.retransmitted += retries;
        state.progress->clear();
        if (result == outcome::interrupted) {
            interrupted = true;
            report_exchange(options, state.done + 1, "interrupted", {}, retries, "interrupted");
            break;
        }
        ++state.done;
        if (result == outcome::answered) {
            if (answer.empty()) {
                report_exchange(options, state.done, "answered", answer, retries,
                                "acknowledged without data, " + retransmissions(retries));
            } else {
                report_exchange(options, state.done, "answered", answer, retries,
                                "answer " + std::to_string(answer.size()) +
                                    (answer.size() == 1 ? " byte " : " bytes ") + format_hex(answer) + " |" +
                                    printable_text(answer) + "|, " + retransmissions(retries));
            }
        } else {
            ++state.failed;
            report_exchange(options, state.done, "failed", {}, retries,
                            "FAILED, no answer after " + retransmissions(retries));
        }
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
    auto *address =
        sub->add_option("--address", options->address, "The slave's address")->transform(whole_number(0, 255));
    auto *timeout =
        sub->add_option("--timeout", options->timeout_ms, "Milliseconds to wait for an answer before sending again")
            ->capture_default_str()
            ->transform(whole_number(0, 3600000));
    auto *retries = sub->add_option("--retries", options->retries, "Retransmissions before an exchange fails")
                        ->capture_default_str()
                        ->transform(whole_number(0, 1000000));
    auto *init = sub->add_flag(
        "--init", options->init,
        "Initialize the slave at address 1 first, through the library's klov_master_initialize, whose bounds are fixed "
        "(3 transmissions, each followed by a wait of 3 s); given --timeout or --retries, the same initialize runs "
        "with those instead");
    auto *no_reset = sub->add_flag(
        "--no-reset", options->no_reset,
        "Do not reset the addressed slave before the first exchange (by default an initialize packet for "
        "its address restarts its sequence numbering, so that no answer left from an earlier run is taken)");
    auto *count = sub->add_option("--count", options->count,
                                  "Number of exchanges with the same payload (with --interval: until stopped unless "
                                  "given)")
                      ->capture_default_str()
                      ->transform(whole_number(1, INT_OPTION_MAX));
    auto *interval =
        sub->add_option("--interval", options->interval_ms,
                        "Poll: start an exchange every MS milliseconds (at once when the one before took longer), "
                        "until stopped or --count exchanges")
            ->transform(whole_number(1, 86400000));
    auto *scan = sub->add_option_function<std::string>(
                        "--scan",
                        [options](const std::string &range) {
                            const std::size_t dash = range.find('-', 1);
                            std::string low = range.substr(0, dash);
                            std::string high = dash == std::string::npos ? low : range.substr(dash + 1);
                            const CLI::Validator address_check = whole_number(0, 255);
                            if (!address_check(low).empty() || !address_check(high).empty() ||
                                std::stoi(low) > std::stoi(high)) {
                                throw CLI::ValidationError(
                                    "--scan", "'" + range +
                                                  "' is not a range of addresses FIRST-LAST from 0 to 255, "
                                                  "such as 1-20 or 0x10-0x1f");
                            }
                            options->scan = std::make_pair(std::stoi(low), std::stoi(high));
                        },
                        "Which addresses answer an initialize: one line per address of FIRST-LAST (such as 1-20), with "
                        "--timeout "
                        "and --retries per address; this resets each answering slave's sequence numbering")
                     ->type_name("FIRST-LAST");
    scan->excludes(address)->excludes(init)->excludes(no_reset)->excludes(count)->excludes(interval);
    sub->add_flag("--stats", options->stats, "End with exchanges per second, retransmissions and failures");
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
    add_time_option(*sub, options->wall_time);
    sub->add_option("--pcap", options->pcap,
                    "Write every run of bytes the port sent (tx) and received (rx) to FILE as a pcap capture for "
                    "Wireshark, with its wall-clock time; with or without -v");
    sub->footer("Example: klov master --port /dev/ttyUSB0 --address 5 --baud 115200 --mode 8E1 --text hello\n"
                "Trace:   klov master --port /dev/ttyUSB0 --address 5 --retries 5 --text hello -v\n"
                "Capture: klov master --port /dev/ttyUSB0 --address 5 --text hello -v --pcap master.pcap\n"
                "Poll:    klov master --port /dev/ttyUSB0 --address 5 --data 01 --interval 500\n"
                "Scan:    klov master --port /dev/ttyUSB0 --scan 1-20 --timeout 100 --retries 0");
    sub->callback([options, address, timeout, retries, count, &run] {
        options->timeout_given = timeout->count() > 0;
        options->retries_given = retries->count() > 0;
        options->count_given = count->count() > 0;
        if (options->scan) {
            run = [options] { return run_master(*options); };
            return;
        }
        if (address->count() == 0) throw usage_error("master: give --address, or --scan FIRST-LAST");
        if (!options->payload.hex && !options->payload.text && !options->from_stdin) {
            throw usage_error("master: give one of --data, --text or --stdin");
        }
        run = [options] { return run_master(*options); };
    });
}

}  // namespace klov::tool
