#include "hex.hpp"

namespace klov::tool {

namespace {

bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v' || c == ',' || c == ':' ||
           c == ';';
}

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

std::string HexError::describe() const {
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": '" + token + "' " + reason;
}

HexParse parse_hex(std::string_view text) {
    HexParse result;
    std::size_t line = 1;
    std::size_t line_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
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
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && !is_separator(text[i]) && text[i] != '#') ++i;
        std::string_view token = text.substr(start, i - start);
        auto fail = [&](const char *reason) {
            result.error = HexError{line, start - line_start + 1, shown_token(token), reason};
            return result;
        };

        std::string_view digits = token;
        const bool prefixed = digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
        if (prefixed) digits.remove_prefix(2);
        for (char d : digits) {
            if (hex_value(d) < 0) return fail("is not hex");
        }
        if (prefixed) {
            if (digits.empty() || digits.size() > 2) return fail("is not one byte (0x and one or two hex digits)");
            int value = 0;
            for (char d : digits) value = value * 16 + hex_value(d);
            result.bytes.push_back(static_cast<std::uint8_t>(value));
            continue;
        }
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

std::string printable_text(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) out += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    return out;
}

}  // namespace klov::tool
