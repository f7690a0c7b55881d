/*
 * Converts between bytes and the hex text people and dump tools write. parse_hex reads free-form
 * hex, and dump_reader::line recognises the lines of hexdump -C, xxd, xxd's C arrays and socat,
 * strips what is not data and leaves the rest to parse_hex. The reader keeps state from line to
 * line (an open array, a pending repeat, a running transfer), so it must get the lines of one dump
 * in order. Bad input comes back as a hex_error with line and column, not as an exception.
 */
#include "hex.hpp"

#include <optional>

namespace klov::tool {

namespace {

// The colon counts as a separator, so parse_hex would take an xxd offset such as 00000010: for
// four data bytes; dump_reader::line therefore looks for offsets first.
bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v' || c == ',' || c == ':' ||
           c == ';';
}

// Gives -1 for any other character; code that does the arithmetic without a test must have checked
// its digits before.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A token shown in an error message: cut short and with control bytes made
// visible, so that one line stays one line.
std::string shown_token(std::string_view token) {
    constexpr std::size_t kShown = 16;
    std::string out;
    for (std::size_t i = 0; i < token.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(token[i]);
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    if (token.size() > kShown) out += "...";
    return out;
}

}  // namespace

std::string hex_error::describe() const {
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": '" + token + "' " + reason;
}

// Stops at the first bad token; the bytes read before it stay in the result beside the error. For
// example, "0x1F 2 a1b2 # note" gives 1F 02 A1 B2.
hex_parse parse_hex(std::string_view text) {
    hex_parse result;
    std::size_t line = 1;
    std::size_t line_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // Tested before is_separator, which also accepts the newline but would not count the line.
        if (c == '\n') {
            ++i;
            ++line;
            line_start = i;
            continue;
        }
        if (is_separator(c)) {
            ++i;
            continue;
        }
        // Stops in front of the newline, so that the branch above still counts it.
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && !is_separator(text[i]) && text[i] != '#') ++i;
        std::string_view token = text.substr(start, i - start);
        // Columns count from 1 at line_start, and the message shows the whole token, with any 0x
        // that digits has lost.
        auto fail = [&](const char *reason) {
            result.error = hex_error{line, start - line_start + 1, shown_token(token), reason};
            return result;
        };

        std::string_view digits = token;
        const bool prefixed = digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
        if (prefixed) digits.remove_prefix(2);
        for (char d : digits) {
            if (hex_value(d) < 0) return fail("is not hex");
        }
        if (prefixed) {
            // A bare 0x has passed the digit check, having no digits to fail it, and is caught
            // here.
            if (digits.empty() || digits.size() > 2) return fail("is not one byte (0x and one or two hex digits)");
            int value = 0;
            for (char d : digits) value = value * 16 + hex_value(d);
            result.bytes.push_back(static_cast<std::uint8_t>(value));
            continue;
        }
        // A lone digit is one byte, so "1 2 3" reads as 01 02 03.
        if (!prefixed && digits.size() == 1) {
            result.bytes.push_back(static_cast<std::uint8_t>(hex_value(digits[0])));
            continue;
        }
        // A longer run is split into pairs: 616263 gives 61 62 63, while 616 is refused because
        // the missing digit could belong anywhere.
        if (digits.size() % 2 != 0) return fail("has an odd number of hex digits");
        for (std::size_t k = 0; k < digits.size(); k += 2) {
            result.bytes.push_back(static_cast<std::uint8_t>(hex_value(digits[k]) * 16 + hex_value(digits[k + 1])));
        }
    }
    return result;
}

std::string format_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ' ';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

// Gives exactly one character for each byte, so positions in the text match positions in the data.
std::string printable_text(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) out += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    return out;
}

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "00000010: " and what follows, or npos when the line is no xxd line.
std::size_t xxd_data_start(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && is_hex_digit(text[digits])) ++digits;
    // The length test comes first, so that both characters after the digits can be read. With
    // eight digits the data starts at index 10.
    if (digits < 8 || digits + 1 >= text.size() || text[digits] != ':' || text[digits + 1] != ' ') {
        return std::string_view::npos;
    }
    return digits + 2;
}

// A socat transfer head: '>' or '<', a space, then a date as 2026/12/23.
bool is_socat_head(std::string_view text) {
    if (text.size() < 12 || (text[0] != '>' && text[0] != '<') || text[1] != ' ') return false;
    // The date fills indexes 2 to 11, with its slashes at 6 and 9.
    for (std::size_t i = 2; i < 12; ++i) {
        const char c = text[i];
        const bool slash = i == 6 || i == 9;
        if (slash ? c != '/' : (c < '0' || c > '9')) return false;
    }
    return true;
}

// The hex of a dump line ends where two spaces start its text column.
hex_parse hex_before_text(std::string_view text, std::size_t start, std::size_t line) {
    std::string_view data = text.substr(start);
    const std::size_t gap = data.find("  ");
    if (gap != std::string_view::npos) data = data.substr(0, gap);
    hex_parse parsed = parse_hex(data);
    if (parsed.error) {
        parsed.error->line = line;
        // parse_hex saw only the part from start on: with start 10, its column 1 is column 11 of
        // the whole line.
        parsed.error->column += start;
    }
    return parsed;
}

// "00000010  " of a hexdump -C line (at least 8 hex digits, two spaces),
// or the offset alone that ends a dump: the offset's length, or npos.
std::size_t hexdump_offset_length(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && is_hex_digit(text[digits])) ++digits;
    // More than 16 digits would not fit the 64 bits of hex_number; such a run is left to be read
    // as data.
    if (digits < 8 || digits > 16) return std::string_view::npos;
    if (digits == text.size() || text.substr(digits, 2) == "  ") return digits;
    return std::string_view::npos;
}

std::uint64_t hex_number(std::string_view digits) {
    std::uint64_t value = 0;
    for (char d : digits) value = value * 16 + static_cast<std::uint64_t>(hex_value(d));
    return value;
}

bool starts_xxd_array(std::string_view text) {
    return text.ends_with("[] = {") && (text.starts_with("unsigned char ") || text.starts_with("char "));
}

// "unsigned int NAME_len = 11;": the number, or nothing for another line.
std::optional<std::uint64_t> xxd_length_line(std::string_view text) {
    if (!text.starts_with("unsigned int ") || !text.ends_with(";")) return std::nullopt;
    const std::size_t equals = text.find("_len = ");
    if (equals == std::string_view::npos) return std::nullopt;
    // Skips the seven characters of "_len = " and leaves out the semicolon at the end, so
    // "unsigned int a_len = 11;" gives 11.
    const std::string_view digits = text.substr(equals + 7, text.size() - equals - 8);
    // Nineteen decimal digits always fit in 64 bits, so the sum below cannot overflow.
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char d : digits) value = value * 10 + static_cast<std::uint64_t>(d - '0');
    return value;
}

}  // namespace

hex_parse dump_reader::hexdump_line(std::string_view text, std::size_t line, std::size_t offset_length) {
    hex_parse parsed;
    const std::uint64_t offset = hex_number(text.substr(0, offset_length));
    if (hexdump_repeating_) {
        // The line before the '*' stands for every line up to this offset.
        const std::uint64_t size = hexdump_last_.size();
        // The order matters: a size of 0 would divide by zero, and an offset below hexdump_next_
        // would wrap around in the unsigned subtraction.
        if (size == 0 || offset < hexdump_next_ || (offset - hexdump_next_) % size != 0) {
            parsed.error = hex_error{line, 1, std::string(text.substr(0, offset_length)),
                                     "is not an offset that ends the repeat ('*') before it"};
            return parsed;
        }
        parsed.repeated = hexdump_last_;
        // With a 16-byte row at 0, then '*', then offset 00000040, the count is (64 - 16) / 16 =
        // 3. These rows stand before the line's own bytes.
        parsed.repeat = (offset - hexdump_next_) / size;
        hexdump_repeating_ = false;
    }
    // The hex runs up to the |text| column.
    std::string_view data = text.substr(offset_length);
    // Two spaces cannot mark the end here as in hex_before_text, because hexdump -C also puts two
    // spaces in the middle of a row.
    const std::size_t bar = data.find('|');
    if (bar != std::string_view::npos) data = data.substr(0, bar);
    hex_parse bytes = parse_hex(data);
    if (bytes.error) {
        bytes.error->line = line;
        bytes.error->column += offset_length;
        return bytes;
    }
    parsed.bytes = std::move(bytes.bytes);
    hexdump_next_ = offset + parsed.bytes.size();
    // A line with an offset alone has no bytes and must not replace the row that a later '*' would
    // repeat.
    if (!parsed.bytes.empty()) hexdump_last_ = parsed.bytes;
    return parsed;
}

hex_parse dump_reader::xxd_array_line(std::string_view text, std::size_t line) {
    std::string_view trimmed = text;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    if (trimmed == "};") {
        in_xxd_array_ = false;
        return {};
    }
    // Parses text rather than trimmed, so that error columns count the indentation. The commas
    // between the 0x values are separators to parse_hex.
    hex_parse parsed = parse_hex(text);
    if (parsed.error) parsed.error->line = line;
    *xxd_array_bytes_ += parsed.bytes.size();
    return parsed;
}

// Tries the formats from the most to the least specific, with free hex last. A line that is only
// structure, such as a head or an end mark, gives an empty result without an error.
hex_parse dump_reader::line(std::string_view text, std::size_t line) {
    // Without this, a dump with CR LF line ends would fail the exact comparisons below, such as
    // those with "*" and "--".
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (in_xxd_array_) return xxd_array_line(text, line);
    if (starts_xxd_array(text)) {
        in_xxd_array_ = true;
        // Zero, unlike an empty value, says that an array was seen, which lets the length line
        // after it be checked.
        xxd_array_bytes_ = 0;
        return {};
    }
    if (const auto length = xxd_length_line(text); length && xxd_array_bytes_) {
        hex_parse parsed;
        if (*length != *xxd_array_bytes_) {
            parsed.error = hex_error{line, 1, std::to_string(*length),
                                     "is not the length of the array before it (" + std::to_string(*xxd_array_bytes_) +
                                         " bytes): the dump is cut or altered"};
        }
        // Cleared after a mismatch too, so one array answers for one length line; a further one is
        // read as hex and refused.
        xxd_array_bytes_.reset();
        return parsed;
    }
    if (in_hexdump_ && text == "*") {
        hexdump_repeating_ = true;
        return {};
    }
    const std::size_t offset_length = hexdump_offset_length(text);
    // An offset alone ends a hexdump; before one has been seen it is hex.
    if (offset_length != std::string_view::npos && (offset_length < text.size() || in_hexdump_)) {
        in_hexdump_ = true;
        return hexdump_line(text, line, offset_length);
    }
    if (is_socat_head(text)) {
        in_socat_transfer_ = true;
        // Keeps the '>' or '<' for the data lines that follow, until the next head.
        direction_ = text[0];
        return {};
    }
    if (in_socat_transfer_) {
        if (text == "--") {
            in_socat_transfer_ = false;
            return {};
        }
        if (!text.empty() && text[0] == ' ') return hex_before_text(text, 1, line);
        // A line without the leading space is no transfer data: it ends the transfer and is tried
        // as xxd or free hex below.
        in_socat_transfer_ = false;
    }
    const std::size_t xxd = xxd_data_start(text);
    if (xxd != std::string_view::npos) return hex_before_text(text, xxd, line);
    hex_parse parsed = parse_hex(text);
    if (parsed.error) parsed.error->line = line;
    return parsed;
}

std::string plural(std::size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The bytes 61 62 63 give "3 bytes 61 62 63 |abc|".
std::string payload_text(std::span<const std::uint8_t> payload) {
    return plural(payload.size(), "byte", "bytes") + " " + format_hex(payload) + " |" + printable_text(payload) + "|";
}

}  // namespace klov::tool
