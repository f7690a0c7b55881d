/*
 * Turns runs of bytes into the lines of a text capture, and reads such lines back to decode them
 * again. The writer passes every line through put(), which stops for good at the first failure.
 * The reader is a state machine fed one line at a time: the format line, then sides before the
 * runs that use them, then the end. parse_capture() drives it over a whole text, and replay()
 * decodes the parsed runs in order.
 */
#include "capture.hpp"

#include <algorithm>

#include "stray_runs.hpp"

#include <cerrno>
#include <charconv>
#include <limits>
#include <string>

#include "capture_file.hpp"
#include "hex.hpp"

namespace klov::monitor {

namespace {

constexpr std::string_view MAGIC = "klov capture 1";

// The next word of a line, leaving rest behind it.
std::string_view next_word(std::string_view &rest) {
    const std::size_t start = rest.find_first_not_of(" \t");
    // With no word left, both the result and rest are empty, and the number checks refuse an empty
    // word.
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \t");
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return word;
}

template <typename T>
bool whole_number(std::string_view word, T &value) {
    if (word.empty()) return false;
    // from_chars stops at the first character that does not fit, so the end is checked too: "12x"
    // parses as 12 but leaves the x and is refused.
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc() && end == word.data() + word.size();
}

// Why a run's or the end's time is not one, or empty: digits past the
// largest time (2^63 - 1 us) are a whole number, only too large.
std::string time_problem(std::string_view word, std::int64_t &value) {
    if (whole_number(word, value)) return {};
    // 9223372036854775808 is one past the largest time: from_chars fails on it, yet it is all
    // digits, so the message names the range. At most 24 characters are quoted.
    const bool digits = !word.empty() && word.find_first_not_of("0123456789") == std::string_view::npos;
    return digits ? "the time " + std::string(word.substr(0, 24)) + " is past the largest, " +
                        std::to_string(std::numeric_limits<std::int64_t>::max()) + " us"
                  : std::string("the time is not a whole number");
}

}  // namespace

capture_writer::capture_writer(std::FILE *file, const side_names &names) : file_(file) { start(names); }

capture_writer::capture_writer(int fd, const side_names &names, std::function<bool()> keep_waiting)
    : fd_(fd), keep_waiting_(std::move(keep_waiting)) {
    start(names);
}

void capture_writer::start(const side_names &names) {
    put(std::string(MAGIC));
    for (std::size_t i = 0; i < names.size(); ++i) put("side " + std::to_string(i) + " " + names[i]);
}

bool capture_writer::put(const std::string &line) {
    // After a failure nothing more is written, so errno_ keeps the first reason.
    if (!good_) return false;
    if (file_) {
        // Cleared so that an old errno is not taken for this failure's; EIO stands in when the
        // calls set none.
        errno = 0;
        good_ = std::fputs(line.c_str(), file_) >= 0 && std::fputc('\n', file_) != EOF && std::fflush(file_) == 0;
        if (!good_) errno_ = errno != 0 ? errno : EIO;
        return good_;
    }
    const std::string whole = line + '\n';
    errno_ = write_capture(fd_, std::span(reinterpret_cast<const std::uint8_t *>(whole.data()), whole.size()),
                           keep_waiting_);
    good_ = errno_ == 0;
    return good_;
}

bool capture_writer::run(const captured_run &r) {
    std::string line =
        std::string(r.lost ? "lost " : "run ") + std::to_string(r.time_us) + " " + std::to_string(r.source);
    if (!r.bytes.empty()) {
        line += ' ';
        line += tool::format_hex(r.bytes);
    }
    return put(line);
}

bool capture_writer::end(std::int64_t time_us) { return put("end " + std::to_string(time_us)); }

std::string capture_error::describe() const { return "line " + std::to_string(line) + ": " + reason; }

capture_reader::step capture_reader::line(std::string_view line) {
    ++number_;
    step out;
    // Lets a capture with CR LF line ends read the same.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fail = [&](std::string reason) {
        out.error = capture_error{number_, std::move(reason)};
        return out;
    };

    std::string_view rest = line;
    const std::string_view keyword = next_word(rest);
    // Tested ahead of the state checks, so blank and comment lines may also come before the first
    // line or after the end; they still count in number_.
    if (keyword.empty() || keyword.front() == '#') return out;
    if (!magic_seen_) {
        // The whole line is compared, so even a trailing space fails.
        if (line != MAGIC) return fail("not a capture: it does not start with \"klov capture 1\"");
        magic_seen_ = true;
        return out;
    }
    if (end_us_) return fail("a line after the end");
    if (keyword == "side") {
        std::size_t index = 0;
        // The index must equal the number of names so far: after sides 0 and 1 only 2 passes,
        // which rules out gaps and repeats.
        if (!whole_number(next_word(rest), index) || index != names_.size()) {
            return fail("sides are numbered from 0 in order");
        }
        const std::size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) return fail("a side without a name");
        for (char ch : rest.substr(start)) {
            if (static_cast<unsigned char>(ch) < 0x20) return fail("a side name with a control character");
        }
        if (names_.size() == traffic_decoder::MAX_SOURCES) return fail("more than 64 sides");
        names_.emplace_back(rest.substr(start));
    } else if (keyword == "run" || keyword == "lost") {
        captured_run r;
        r.lost = keyword == "lost";
        if (const std::string problem = time_problem(next_word(rest), r.time_us); !problem.empty()) {
            return fail(problem);
        }
        // A side must be named before its first run; with two sides named, source 2 is refused.
        if (!whole_number(next_word(rest), r.source) || r.source >= names_.size()) {
            return fail("no such side");
        }
        tool::hex_parse hex = tool::parse_hex(rest);
        if (hex.error) return fail("the bytes are not hex: " + hex.error->reason);
        r.bytes = std::move(hex.bytes);
        out.run = std::move(r);
    } else if (keyword == "end") {
        std::int64_t end = 0;
        if (const std::string problem = time_problem(next_word(rest), end); !problem.empty()) return fail(problem);
        end_us_ = end;
    } else {
        return fail("unknown line \"" + std::string(keyword.substr(0, 16)) + "\"");
    }
    return out;
}

std::optional<capture_error> capture_reader::finish() {
    if (!magic_seen_) {
        return capture_error{std::max<std::size_t>(number_, 1),
                             "not a capture: it does not start with \"klov capture 1\""};
    }
    if (names_.empty()) return capture_error{number_ + 1, "the capture names no side"};
    return std::nullopt;
}

capture_parse parse_capture(std::string_view text) {
    capture_parse parse;
    capture_reader reader;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        capture_reader::step step = reader.line(text.substr(0, nl));
        // The line feed goes with its line, so a text ending in one gives no extra empty line.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (step.error) {
            parse.error = std::move(step.error);
            break;
        }
        if (step.run) parse.result.runs.push_back(std::move(*step.run));
    }
    parse.result.names = reader.names();
    parse.result.end_us = reader.end_us();
    // finish() is asked only when no line failed, so it cannot replace the earlier error.
    if (!parse.error) parse.error = reader.finish();
    return parse;
}

std::vector<event> replay(const capture &c, bool join_strays) {
    traffic_decoder decoder(c.names.empty() ? 1 : c.names.size());
    stray_joiner strays(join_strays);
    std::vector<event> events;
    for (const captured_run &r : c.runs)
        strays.add(r.time_us, decoder.feed(r.time_us, r.source, r.bytes, r.lost), events);
    // The decoder's last events still pass through the joiner, so the joiner is finished after it.
    strays.add(c.end_us.value_or(0), decoder.finish(), events);
    strays.finish(events);
    return events;
}

}  // namespace klov::monitor
