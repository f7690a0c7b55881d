// klov log: each record of a traffic log, its frame decoded.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "codec/constants.hpp"
#include "commands.hpp"
#include "core/errors.hpp"
#include "core/input.hpp"
#include "core/log_file.hpp"
#include "core/output.hpp"
#include "core/signals.hpp"
#include "hex.hpp"
#include "klov32.h"
#include "log_records.hpp"
#include "packet_dump.hpp"
#include "platform/platform.hpp"

namespace klov::tool {

namespace {

// The traffic log this build of the library writes, and the directory
// whose existence switches it on: the library's own answers.
std::string default_log_file() { return platform::log_file(); }
std::string log_directory() { return platform::log_directory(); }

// A body as it crosses the line: DLE STX, each DLE doubled, DLE ETX.
std::vector<std::uint8_t> framed(std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out{codec::DLE, codec::STX};
    for (const std::uint8_t b : body) {
        out.push_back(b);
        if (b == codec::DLE) out.push_back(codec::DLE);
    }
    out.push_back(codec::DLE);
    out.push_back(codec::ETX);
    return out;
}

struct log_options {
    std::string file = default_log_file();
    bool follow = false;
    std::string since;
    std::string until;
    bool json = false;
};

// The log is read in windows of about this size; what is printed never
// waits for more than one window, a stop request waits at most for the
// parse of one (a few milliseconds), and memory stays bounded whatever the
// file's size.
constexpr std::size_t WINDOW_BYTES = 64 * 1024;
// No record is longer than this (time, raw text and byte list of a frame of
// 512 bytes, and the counts), so an entry that starts this far before the
// end of what has been read is complete.
constexpr std::size_t RECORD_BYTES_MAX = 8 * 1024;
// --follow waits at most this long for the file to change before it looks
// at its size again (a stop request ends the wait at once).
constexpr int FOLLOW_WAIT_MS = 1000;

// "HH:MM:SS" or "HH:MM:SS.mmm" as milliseconds since midnight.
int parse_time_of_day(const std::string &option, const std::string &text) {
    int h = 0, m = 0, sec = 0, ms = 0;
    char tail = 0;
    const int n = std::sscanf(text.c_str(), "%2d:%2d:%2d.%3d%c", &h, &m, &sec, &ms, &tail);
    if ((n != 3 && n != 4) || h > 23 || m > 59 || sec > 59 || h < 0 || m < 0 || sec < 0 || ms < 0) {
        throw usage_error(option + ": '" + text + "' is not a time of day (HH:MM:SS or HH:MM:SS.mmm)");
    }
    return ((h * 60 + m) * 60 + sec) * 1000 + ms;
}

// Prints the entries of a log as they are read.
class log_printer {
public:
    log_printer(std::string file, const log_options &options) : file_(std::move(file)), options_(options) {
        if (!options.since.empty()) since_ms_ = parse_time_of_day("--since", options.since);
        if (!options.until.empty()) until_ms_ = parse_time_of_day("--until", options.until);
    }

    // Takes bytes as they are read. A line longer than any record is not
    // held: it is reported once and its bytes are dropped up to its line
    // feed, so that memory stays bounded and every byte is looked at once.
    void feed(std::span<const std::uint8_t> bytes) {
        const auto *at = bytes.data();
        const auto *const end = at + bytes.size();
        while (at < end) {
            const auto *nl =
                static_cast<const std::uint8_t *>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            const auto *const stop = nl != nullptr ? nl + 1 : end;
            const auto length = static_cast<std::size_t>(stop - at);
            if (skipping_) {
                skipped_bytes_ += length;
            } else if (open_line_ + length - (nl != nullptr ? 1 : 0) > RECORD_BYTES_MAX) {
                skip_open_line(length);
            } else {
                window_.insert(window_.end(), at, stop);
                open_line_ = nl != nullptr ? 0 : open_line_ + length;
            }
            if (nl != nullptr && skipping_) {
                skipping_ = false;
                ++line_base_;
            }
            at = stop;
        }
        if (window_.size() >= WINDOW_BYTES) flush(false);
        // A file that begins with a window's worth without a record is not
        // a log, whether its lines are short or long.
        if (!is_log_ && records_ == 0 && first_problem_ && skipped_bytes_ >= WINDOW_BYTES) decide_if_log(true);
    }

    // Prints what the window holds; at_end: all of it, the input is over
    // (or will only grow).
    void flush(bool at_end) {
        // Only whole lines, so that no entry is cut inside a line.
        const std::size_t whole = at_end ? window_.size() : window_.size() - open_line_;
        if (!at_end && whole <= RECORD_BYTES_MAX) return;
        print_entries(whole, at_end);
        decide_if_log(at_end);
    }

    int finish() {
        flush(true);
        decide_if_log(true);
        flush_held();
        if (options_.json) {
            say_json({{"kind", "summary"}, {"records", records_}, {"shown", shown_}, {"skipped_lines", problems_}});
        } else {
            say(std::to_string(shown_) + (shown_ == 1 ? " record" : " records") + ", " + std::to_string(problems_) +
                (problems_ == 1 ? " line" : " lines") + " skipped");
        }
        return problems_ == 0 ? EXIT_OK : EXIT_FAILED;
    }

private:
    // Prints the entries of the window's first whole bytes and drops them;
    // complete: every entry there is final (otherwise one that starts near
    // the end may go on in what comes next, and stays).
    void print_entries(std::size_t whole, bool complete) {
        const std::span<const std::uint8_t> part(window_.data(), whole);
        log_parse parsed = parse_log(part);
        std::vector<std::size_t> line_starts = {0};
        for (std::size_t i = 0; i < whole; ++i) {
            if (window_[i] == '\n') line_starts.push_back(i + 1);
        }
        const auto start_of = [&](const log_entry &entry) {
            const std::size_t line = std::visit([](const auto &e) { return e.line; }, entry);
            return line_starts[std::min(line, line_starts.size()) - 1];
        };
        std::size_t keep_from = whole;
        for (log_entry &entry : parsed.entries) {
            // After a stop request the rest is left unprinted: printing a
            // window's worth of records would hold the stop up.
            if (stop_requested() || (!complete && start_of(entry) + RECORD_BYTES_MAX > whole)) {
                keep_from = start_of(entry);
                break;
            }
            show(entry);
        }
        std::size_t lines_dropped = 0;
        for (std::size_t i = 0; i < keep_from; ++i) lines_dropped += window_[i] == '\n' ? 1 : 0;
        line_base_ += lines_dropped;
        window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(keep_from));
        open_line_ = std::min(open_line_, window_.size());
    }

    // The line now being read (its first bytes in the window, length more
    // in this piece) is longer than any record: the whole lines before it
    // are final, since no record runs on into it, and it is skipped.
    void skip_open_line(std::size_t length) {
        const std::size_t before = window_.size() - open_line_;
        print_entries(before, true);
        skipped_bytes_ += open_line_ + length;
        window_.clear();
        open_line_ = 0;
        skipping_ = true;
        log_entry problem =
            log_problem{1, "longer than any record (more than " + std::to_string(RECORD_BYTES_MAX) + " bytes)"};
        show(problem);
    }

    void show(log_entry &entry) {
        std::string text;
        if (auto *record = std::get_if<log_record>(&entry)) {
            record->line += line_base_;
            ++records_;
            const int at = ((record->hour * 60 + record->minute) * 60 + record->second) * 1000 + record->millisecond;
            if ((since_ms_ && at < *since_ms_) || (until_ms_ && at > *until_ms_)) return;
            ++shown_;
            if (options_.json) {
                emit_json(*record);
                return;
            }
            text = render_record(*record);
        } else {
            auto &problem = std::get<log_problem>(entry);
            problem.line += line_base_;
            ++problems_;
            if (!first_problem_) first_problem_ = problem;
            if (options_.json) {
                held_json_.push_back({{"kind", "skipped"}, {"line", problem.line}, {"reason", problem.reason}});
            } else {
                text = "line " + std::to_string(problem.line) + ": skipped, " + problem.reason + "\n";
            }
        }
        held_ += text;
        if (is_log_) flush_held();
    }

    void emit_json(const log_record &record) {
        char time[16];
        std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", record.hour, record.minute, record.second,
                      record.millisecond);
        nlohmann::json object;
        // A Tx frame is a whole packet, an Rx frame a packet body.
        const std::vector<capture_item> items =
            record.direction == traffic_way::sent ? decode_capture(record.frame) : std::vector<capture_item>{};
        const bool one_packet = record.direction == traffic_way::sent && items.size() == 1 &&
                                items[0].kind == capture_item::item_kind::frame;
        if (record.direction == traffic_way::received || one_packet) {
            object = frame_to_json(frame_fields_of(one_packet ? items[0] : describe_body(record.frame)));
            object["kind"] = "frame";
        } else {
            object["kind"] = "unframed";
        }
        object["line"] = record.line;
        object["time"] = time;
        object["direction"] = record.direction == traffic_way::sent ? "tx" : "rx";
        // "wire" is what crossed the line and "body" the packet's body. A Tx
        // record holds the packet as sent; an Rx record holds only the body
        // the master kept, so its wire bytes are that body framed again,
        // which is exact: the framing carries nothing a receiver keeps.
        if (record.direction == traffic_way::received) {
            object["wire"] = format_hex(framed(record.frame));
            object["body"] = format_hex(record.frame);
        } else {
            object["wire"] = format_hex(record.frame);
            if (one_packet) object["body"] = format_hex(items[0].body);
        }
        held_json_.push_back(std::move(object));
        if (is_log_) flush_held();
    }

    void flush_held() {
        if (!is_log_) return;
        if (!held_.empty()) print(held_);
        for (const nlohmann::json &object : held_json_) say_json(object);
        held_.clear();
        held_json_.clear();
    }

    // Until a record is seen the output is held: a file in which no line
    // is a record is not a log, and nothing of it is printed. One window
    // without a record decides that.
    void decide_if_log(bool at_end) {
        if (is_log_) return;
        if (records_ > 0) {
            is_log_ = true;
            flush_held();
            return;
        }
        if ((at_end || line_base_ > 0) && first_problem_) {
            throw usage_error(file_ + " is not a traffic log: no line holds a record (line " +
                              std::to_string(first_problem_->line) + ": " + first_problem_->reason + ")");
        }
        if (at_end) is_log_ = true;
    }

    std::string file_;
    const log_options &options_;
    std::optional<int> since_ms_;
    std::optional<int> until_ms_;
    std::vector<std::uint8_t> window_;
    // The bytes of the window's last line that has no line feed yet.
    std::size_t open_line_ = 0;
    // In a line that is too long to be a record, up to its line feed.
    bool skipping_ = false;
    // Bytes of such lines, for the decision whether the file is a log.
    std::size_t skipped_bytes_ = 0;
    std::size_t line_base_ = 0;
    std::size_t records_ = 0;
    std::size_t shown_ = 0;
    std::size_t problems_ = 0;
    std::optional<log_problem> first_problem_;
    bool is_log_ = false;
    std::string held_;
    std::vector<nlohmann::json> held_json_;
};

}  // namespace

void warn_once_if_log_loses_records() {
    static bool warned = false;
    if (warned || klov_get_log_failures(0) == 0) return;
    warned = true;
    const std::string file = default_log_file();
    const std::string why = log_write_problem(file);
    complain("warning: the traffic log " + file + " does not take this program's records (" + why +
             "); they are lost, while the exchanges go on");
}

namespace {

// Says why the default log cannot be read when its directory is missing:
// that is the library's switch for logging.
[[noreturn]] void logging_is_off(const std::string &file) {
    throw usage_error("cannot read " + file + ": logging is off, since the directory " + log_directory() +
                      " does not exist; create it to switch logging on (see klov log --help)" +
                      logging_elsewhere_hint());
}

// Whether file now names another file than the one open on fd (a file of
// that name exists, and is not the open one).
bool replaced(const std::string &file, int fd) {
    struct stat named {};
    struct stat opened {};
    return file != "-" && ::stat(file.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 &&
           (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino);
}

int run_log(const log_options &options) {
    const std::string file = options.file.empty() ? default_log_file() : options.file;
    log_printer printer(file, options);
    struct stat info {};
    if (file == default_log_file() && ::stat(log_directory().c_str(), &info) != 0) logging_is_off(file);
    install_stop_handlers();
    std::optional<input_reader> input(std::in_place, file);
    std::vector<std::uint8_t> chunk;
    while (input->next(chunk)) printer.feed(chunk);
    if (!options.follow || stop_requested()) return exit_code_after_stop(printer.finish());

    // --follow: what is there so far, then each record as it is appended,
    // until a stop request.
    printer.flush(true);
    const stop_finisher on_stop([&printer] { return exit_code_after_stop(printer.finish()); });
    std::optional<file_change_wait> changes(std::in_place, file);
    off_t offset = ::lseek(input->fd(), 0, SEEK_CUR);
    while (!stop_requested()) {
        changes->wait(FOLLOW_WAIT_MS);
        struct stat now {};
        if (file != "-" && ::fstat(input->fd(), &now) == 0 && now.st_size < offset) {
            // The log was cut short (emptied by an administrator): read it
            // again from the start.
            ::lseek(input->fd(), 0, SEEK_SET);
        }
        while (input->next(chunk)) printer.feed(chunk);
        if (replaced(file, input->fd())) {
            // The log was moved away and a new one made in its place
            // (logrotate, an administrator): the old one was read to its end
            // above, the new one is read from its start, as tail -F does.
            input.emplace(file);
            changes.emplace(file);
            while (input->next(chunk)) printer.feed(chunk);
        }
        printer.flush(true);
        offset = ::lseek(input->fd(), 0, SEEK_CUR);
    }
    return exit_code_after_stop(printer.finish());
}

}  // namespace

void add_log_command(CLI::App &app, command_run &run) {
    auto options = std::make_shared<log_options>();
    auto *sub = app.add_subcommand("log", "Print each record of a traffic log, its frame decoded");
    sub->add_option("FILE", options->file, "Traffic log; '-' for standard input")->capture_default_str();
    sub->add_flag("--follow,-f", options->follow, "After the end, print each record as it is appended, until SIGINT");
    sub->add_option("--since", options->since, "Only records at or after this time of day (HH:MM:SS[.mmm])");
    sub->add_option("--until", options->until, "Only records at or before this time of day (HH:MM:SS[.mmm])");
    sub->add_flag("--json", options->json, "One JSON object per record (frame fields as everywhere) and a summary");
    sub->footer(logging_switch_help(log_directory()) + "Example: klov log --follow --since 14:00:00");
    sub->callback([options, &run] { run = [options] { return run_log(*options); }; });
}

}  // namespace klov::tool
