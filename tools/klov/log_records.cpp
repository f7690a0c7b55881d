#include "log_records.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "packet_dump.hpp"

namespace klov::tool {

namespace {

// The raw text is filled with spaces to this width, the byte list to the
// next, the byte count to the last.
constexpr std::size_t kRawWidth = 30;
// The widths are lower bounds: four entries of 5 fill the 20 exactly, and a longer list simply
// pushes the rest of the record along.
constexpr std::size_t kListWidth = 20;
constexpr std::size_t kCountWidth = 4;
constexpr std::size_t kEntryWidth = 5;  // "+016|"

struct Fields {
    const char *direction;     // "Tx="
    const char *list_marker;   // " TxBytes= "
    const char *count_marker;  // " BytesSent="
};
constexpr Fields kTxFields{"Tx=", " TxBytes= ", " BytesSent="};
constexpr Fields kRxFields{"Rx=", " RxBytes= ", " BytesRecd="};

// The longest raw text a frame can give: every byte of the longest frame,
// each line feed written as CR LF.
constexpr std::size_t kMaxRawField = 2 * kMaxLoggedFrame;

// Looks at the text by absolute position and moves nothing, so a failed try needs no undoing.
// literal, digits and spaces report failure when the text ends too early; at does not check, and
// its callers test the position first.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> text) : text_(text) {}

    bool at_end(std::size_t pos) const { return pos >= text_.size(); }
    std::uint8_t at(std::size_t pos) const { return text_[pos]; }
    std::size_t size() const { return text_.size(); }

    bool literal(std::size_t pos, std::string_view s) const {
        if (pos > text_.size() || text_.size() - pos < s.size()) return false;
        return std::equal(s.begin(), s.end(), text_.begin() + static_cast<std::ptrdiff_t>(pos),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    }
    // count decimal digits at pos, or -1.
    int digits(std::size_t pos, std::size_t count) const {
        if (pos > text_.size() || text_.size() - pos < count) return -1;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t c = text_[pos + i];
            if (c < '0' || c > '9') return -1;
            value = value * 10 + (c - '0');
        }
        return value;
    }
    bool spaces(std::size_t pos, std::size_t count) const {
        if (pos > text_.size() || text_.size() - pos < count) return false;
        for (std::size_t i = 0; i < count; ++i) {
            if (text_[pos + i] != ' ') return false;
        }
        return true;
    }

private:
    std::span<const std::uint8_t> text_;
};

// One entry of the byte list, "%+04d|" of the byte as a signed 8-bit value.
std::optional<std::uint8_t> list_entry(const Reader &in, std::size_t pos) {
    if (in.at_end(pos)) return std::nullopt;
    const std::uint8_t sign = in.at(pos);
    if (sign != '+' && sign != '-') return std::nullopt;
    const int magnitude = in.digits(pos + 1, 3);
    if (magnitude < 0 || !in.literal(pos + 4, "|")) return std::nullopt;
    // Keeps to what a signed byte prints as: +000 to +127 and -001 to -128. So -000 is refused,
    // and -001 becomes 255 below.
    if (sign == '+' && magnitude > 127) return std::nullopt;
    if (sign == '-' && (magnitude == 0 || magnitude > 128)) return std::nullopt;
    const int value = sign == '+' ? magnitude : -magnitude;
    return static_cast<std::uint8_t>(value & 0xFF);
}

// True when the raw text field [start, end) is what the library writes for
// frame: its bytes up to the first zero, filled with spaces to 30. A line
// feed may stand as CR LF.
bool raw_text_matches(const Reader &in, std::size_t start, std::size_t end, const std::vector<std::uint8_t> &frame) {
    const auto text_end = std::find(frame.begin(), frame.end(), std::uint8_t{0});
    std::size_t pos = start;
    // Counts frame bytes, not characters of the text, so that a line feed written as CR LF does
    // not shorten the fill: a frame of A and a line feed may take 3 characters and is still
    // followed by 30 - 2 = 28 spaces.
    std::size_t written = 0;
    for (auto it = frame.begin(); it != text_end; ++it, ++written) {
        if (pos < end && *it == '\n' && in.at(pos) == '\r') ++pos;
        if (pos >= end || in.at(pos) != *it) return false;
        ++pos;
    }
    const std::size_t fill = written < kRawWidth ? kRawWidth - written : 0;
    // pos never passes end in the loop, so the difference cannot wrap. The fill must reach exactly
    // to the list marker; a marker taken too early or too late fails here.
    return end - pos == fill && in.spaces(pos, fill);
}

struct Attempt {
    std::optional<log_record> record;
    std::size_t end = 0;
    std::string reason;
};

// The fields from the byte list on, given that the list marker stands at
// marker and the raw text started at raw_start.
Attempt parse_tail(const Reader &in, const Fields &fields, std::size_t raw_start, std::size_t marker,
                   log_record record) {
    Attempt attempt;
    std::size_t pos = marker + std::string_view(fields.list_marker).size();
    while (auto byte = list_entry(in, pos)) {
        if (record.frame.size() == kMaxLoggedFrame) {
            attempt.reason = "the byte list has more than " + std::to_string(kMaxLoggedFrame) + " entries";
            return attempt;
        }
        record.frame.push_back(*byte);
        pos += kEntryWidth;
    }
    const std::size_t list_length = record.frame.size() * kEntryWidth;
    if (list_length < kListWidth) {
        if (!in.spaces(pos, kListWidth - list_length)) {
            attempt.reason = "the byte list is not made of entries such as +016|";
            return attempt;
        }
        pos += kListWidth - list_length;
    }
    const std::string_view count_marker(fields.count_marker);
    if (!in.literal(pos, count_marker)) {
        attempt.reason = "no" + std::string(count_marker) + " after the byte list";
        return attempt;
    }
    pos += count_marker.size();
    std::size_t width = 0;
    std::size_t count = 0;
    while (!in.at_end(pos + width) && in.at(pos + width) >= '0' && in.at(pos + width) <= '9' && width < 6) {
        count = count * 10 + (in.at(pos + width) - '0');
        ++width;
    }
    if (width == 0) {
        attempt.reason = "the byte count is not a number";
        return attempt;
    }
    if (count != record.frame.size()) {
        attempt.reason = "the byte count " + std::to_string(count) + " does not match the " +
                         std::to_string(record.frame.size()) + " entries of the byte list";
        return attempt;
    }
    pos += width;
    if (width < kCountWidth) {
        if (!in.spaces(pos, kCountWidth - width)) {
            attempt.reason = "the byte count is not filled with spaces to 4 characters";
            return attempt;
        }
        pos += kCountWidth - width;
    }
    if (in.literal(pos, "\r\n")) {
        pos += 2;
    } else if (in.literal(pos, "\n")) {
        pos += 1;
    } else if (!in.at_end(pos)) {
        attempt.reason = "unexpected text after the byte count";
        return attempt;
    }
    if (!raw_text_matches(in, raw_start, marker, record.frame)) {
        attempt.reason = "the raw text does not match the byte list";
        return attempt;
    }
    attempt.record = std::move(record);
    attempt.end = pos;
    return attempt;
}

Attempt parse_record(const Reader &in, std::size_t start, std::size_t line) {
    Attempt fail;
    log_record record;
    record.line = line;
    std::size_t pos = start;
    if (!in.literal(pos, "Time=")) {
        fail.reason = "not a traffic-log record (it does not start with Time=)";
        return fail;
    }
    pos += 5;
    record.hour = in.digits(pos, 2);
    record.minute = in.literal(pos + 2, ":") ? in.digits(pos + 3, 2) : -1;
    record.second = in.literal(pos + 5, ":") ? in.digits(pos + 6, 2) : -1;
    record.millisecond = in.literal(pos + 8, ".") ? in.digits(pos + 9, 3) : -1;
    if (record.hour < 0 || record.minute < 0 || record.second < 0 || record.millisecond < 0 ||
        !in.literal(pos + 12, " ")) {
        fail.reason = "the time is not written as HH:MM:SS.mmm";
        return fail;
    }
    if (record.hour > 23 || record.minute > 59 || record.second > 59) {
        fail.reason = "the time is out of range";
        return fail;
    }
    pos += 13;
    const Fields *fields = nullptr;
    if (in.literal(pos, kTxFields.direction)) {
        fields = &kTxFields;
        record.direction = traffic_way::sent;
    } else if (in.literal(pos, kRxFields.direction)) {
        fields = &kRxFields;
        record.direction = traffic_way::received;
    } else {
        fail.reason = "no Tx= or Rx= after the time";
        return fail;
    }
    const std::size_t raw_start = pos + 3;
    const std::string_view list_marker(fields->list_marker);
    const std::size_t last = std::min(in.size(), raw_start + kMaxRawField + 1);
    // The raw text may hold line feeds, so the byte list may lie on a later
    // line; but a failed attempt there says more about that line than about
    // this one, and only attempts on the record's own line give the reason.
    std::size_t line_end = raw_start;
    while (line_end < in.size() && in.at(line_end) != '\n') ++line_end;
    for (std::size_t marker = raw_start + kRawWidth; marker < last; ++marker) {
        if (!in.literal(marker, list_marker)) continue;
        Attempt attempt = parse_tail(in, *fields, raw_start, marker, record);
        if (attempt.record) return attempt;
        if (fail.reason.empty() && marker < line_end) fail.reason = attempt.reason;
    }
    if (fail.reason.empty()) {
        fail.reason = "incomplete record: no" + std::string(list_marker.substr(0, list_marker.size() - 1)) +
                      " field with a byte list and a byte count";
    }
    return fail;
}

}  // namespace

log_parse parse_log(std::span<const std::uint8_t> text) {
    log_parse result;
    const Reader in(text);
    std::size_t pos = 0;
    std::size_t line = 1;
    while (pos < text.size()) {
        Attempt attempt = parse_record(in, pos, line);
        std::size_t next = 0;
        if (attempt.record) {
            next = attempt.end;
            result.entries.emplace_back(std::move(*attempt.record));
            ++result.records;
        } else {
            const auto nl = std::find(text.begin() + static_cast<std::ptrdiff_t>(pos), text.end(), std::uint8_t{'\n'});
            next = nl == text.end() ? text.size() : static_cast<std::size_t>(nl - text.begin()) + 1;
            result.entries.emplace_back(log_problem{line, std::move(attempt.reason)});
            ++result.problems;
        }
        line +=
            static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(pos),
                                                text.begin() + static_cast<std::ptrdiff_t>(next), std::uint8_t{'\n'}));
        pos = next;
    }
    return result;
}

std::string render_record(const log_record &record) {
    auto two = [](int v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
    auto three = [](int v) { return std::string(v < 10 ? "00" : v < 100 ? "0" : "") + std::to_string(v); };
    std::string out = "line " + std::to_string(record.line) + ": " + two(record.hour) + ":" + two(record.minute) + ":" +
                      two(record.second) + "." + three(record.millisecond) + " " +
                      (record.direction == traffic_way::sent ? "Tx" : "Rx") + " " +
                      std::to_string(record.frame.size()) + (record.frame.size() == 1 ? " byte" : " bytes");
    if (record.direction == traffic_way::received) {
        const capture_item info = describe_body(record.frame);
        out += ", body: " + body_summary(info) + "\n";
        for (const std::string &note : body_notes(info)) out += "    note: " + note + "\n";
        return out;
    }
    const std::vector<capture_item> items = decode_capture(record.frame);
    if (items.size() == 1 && items[0].kind == capture_item::item_kind::frame && items[0].dropped_pairs == 0) {
        const capture_item &info = items[0];
        out += ", packet: " + body_summary(info) + "\n";
        for (const std::string &note : body_notes(info)) out += "    note: " + note + "\n";
        return out;
    }
    out += ", not a single clean packet:\n";
    const std::string inner = render_capture(items);
    std::size_t from = 0;
    while (from < inner.size()) {
        const std::size_t nl = inner.find('\n', from);
        const std::size_t to = nl == std::string::npos ? inner.size() : nl;
        out += "    " + inner.substr(from, to - from) + "\n";
        from = to + 1;
    }
    return out;
}

}  // namespace klov::tool
