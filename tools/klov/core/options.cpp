/*
 * Turns option text into checked values for the subcommands: CLI11 validators for numbers, seeds
 * and probabilities, and parsers for address lists, payloads and packet types. A validator returns
 * an empty string for good text and the message otherwise. whole_number also rewrites the text in
 * decimal, and parse_address_list relies on that when it converts the result with std::stoi.
 * payload_bytes and parse_packet_type throw usage_error, while parse_address_list hands its reason
 * back to the caller.
 */
#include "options.hpp"

#include <cctype>
#include <charconv>
#include <exception>
#include <limits>
#include <string_view>

#include "errors.hpp"
#include "hex.hpp"
#include "klov32.h"

namespace klov::tool {

namespace {

// Decimal digits with at most a leading minus sign: no blank, no plus sign,
// which std::stoll would pass over.
bool plain_decimal(const std::string &text) {
    // A lone "-" fails as an empty text does, because no digit follows the sign.
    const std::size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
    return text.size() > first && text.find_first_not_of("0123456789", first) == std::string::npos;
}

}  // namespace

// The range doubles as the type name in the help, such as 0..255; with high at INT_OPTION_MAX that
// name is left empty.
CLI::Validator whole_number(long long low, long long high) {
    return CLI::Validator(
        [low, high](std::string &text) -> std::string {
            // Decimal, or hex after 0x as engineers write addresses
            // (0x10); a leading 0 is not octal.
            const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
            const std::string digits = hex ? text.substr(2) : text;
            std::size_t used = 0;
            long long value = 0;
            try {
                // In base 16 std::stoll would also take a sign or a second 0x, so the characters
                // are checked first: "0x-5" and "-0x10" leave used at 0 and are refused below.
                const bool digits_only =
                    hex ? !digits.empty() && digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos
                        : plain_decimal(digits);
                if (digits_only) value = std::stoll(digits, &used, hex ? 16 : 10);
            } catch (const std::exception &) {
                // A number too large for long long ends in the same message as text that is no
                // number.
                used = 0;
            }
            if (used == 0 || used != digits.size() || value < low || value > high) {
                return "'" + text + "' is not a whole number from " + std::to_string(low) + " to " +
                       std::to_string(high) + " (decimal, or hex as 0x10)";
            }
            // Whoever converts the text next sees plain decimal: "0x10" becomes "16" and "010"
            // becomes "10".
            text = std::to_string(value);
            return {};
        },
        high == INT_OPTION_MAX ? std::string() : std::to_string(low) + ".." + std::to_string(high));
}

CLI::Validator seed_number() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            std::uint64_t value = 0;
            const char *const end = text.data() + text.size();
            // from_chars takes no blank and no sign for an unsigned type, and it reports overflow
            // as an error; comparing stop with end refuses trailing text such as "12x".
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            if (text.empty() || error != std::errc() || stop != end) {
                return "'" + text + "' is not a whole number from 0 to " +
                       std::to_string(std::numeric_limits<std::uint64_t>::max());
            }
            return {};
        },
        "");
}

CLI::Validator probability() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            std::size_t used = 0;
            double value = -1;
            try {
                value = std::stod(text, &used);
            } catch (const std::exception &) {
                used = 0;
            }
            // Written as a negated range test so that NaN, which std::stod accepts, is refused:
            // both comparisons are false for it.
            if (used == 0 || used != text.size() || !(value >= 0.0 && value <= 1.0)) {
                return "'" + text + "' is not a probability from 0 to 1";
            }
            return {};
        },
        "0..1");
}

// wall is captured by reference and set during parsing, so it must live that long; without the
// option it keeps the caller's value, as default_str only changes the help.
CLI::Option *add_time_option(CLI::App &sub, bool &wall) {
    return sub
        .add_option_function<std::string>(
            "--time", [&wall](const std::string &style) { wall = style == "wall"; },
            "Times of the frames: rel, microseconds since the start, or wall, the local wall-clock time with "
            "microseconds (with --json also \"time\", ISO 8601 with the UTC offset)")
        ->check(CLI::IsMember({"wall", "rel"}))
        ->type_name("wall|rel")
        ->default_str("rel");
}

// Duplicates and overlaps are kept: "3,1-3" gives 3, 1, 2, 3. An empty text or an empty item, as
// in "1,,2", is refused by whole_number.
std::optional<std::vector<int>> parse_address_list(const std::string &text, std::string &problem) {
    const CLI::Validator address = whole_number(0, 255);
    // Takes a copy of the item because the validator rewrites it: "0x1f" becomes "31", which
    // std::stoi can read.
    const auto one = [&address, &problem](std::string item) -> std::optional<int> {
        problem = address(item);
        if (!problem.empty()) return std::nullopt;
        return std::stoi(item);
    };
    std::vector<int> addresses;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        // The search starts at the second character, so a leading minus stays with its number:
        // "-5" is refused as out of range, not read as a range without a start.
        const std::size_t dash = item.find_first_of("-:", 1);
        const auto low = one(item.substr(0, dash));
        if (!low) return std::nullopt;
        const auto high = dash == std::string::npos ? low : one(item.substr(dash + 1));
        if (!high) return std::nullopt;
        if (*low > *high) {
            problem = "'" + item + "' is not a range of addresses: the first is above the last";
            return std::nullopt;
        }
        for (int a = *low; a <= *high; ++a) addresses.push_back(a);
        if (comma == std::string::npos) return addresses;
        // After a trailing comma, at equals the size of text, which substr still accepts; the
        // empty item is then refused.
        at = comma + 1;
    }
}

void add_payload_options(CLI::App &sub, payload_option &payload, const std::string &what) {
    auto *data =
        sub.add_option("--data", payload.hex, what + " as hex bytes, such as \"61 62 63\", \"0x61,0x62\" or \"1 2 3\"");
    auto *text = sub.add_option("--text", payload.text, what + " as text");
    data->excludes(text);
}

std::vector<std::uint8_t> payload_bytes(const payload_option &payload) {
    if (payload.text) return {payload.text->begin(), payload.text->end()};
    if (!payload.hex) return {};
    hex_parse parsed = parse_hex(*payload.hex);
    if (parsed.error) {
        throw usage_error("--data: bad hex at column " + std::to_string(parsed.error->column) + ": '" +
                          parsed.error->token + "' " + parsed.error->reason);
    }
    // A member of a local object is not moved on return by itself; without std::move the bytes
    // would be copied.
    return std::move(parsed.bytes);
}

std::string payload_too_long(std::size_t size) {
    return "a payload of " + std::to_string(size) + " bytes does not fit a packet (at most " +
           std::to_string(KLOV_PAYLOAD_MAX) + " bytes, fewer when they hold DLE bytes)";
}

std::string payload_not_receivable(std::size_t size) {
    return "a payload of " + std::to_string(size) + " bytes is more than a receiver takes (at most " +
           std::to_string(KLOV_RECEIVE_PAYLOAD_MAX) + " payload bytes, although a packet holds " +
           std::to_string(KLOV_PAYLOAD_MAX) + ")";
}

// Tries the names first, where a name's place in NAMES is its code (data is 1), and then a number.
int parse_packet_type(const std::string &text) {
    static const char *const NAMES[] = {"init", "data", "ack", "response"};
    // Names in any case (DATA, Data), codes in decimal or as 0x1.
    std::string lower = text;
    // std::tolower is undefined for negative values, which a plain char above 127 can be, hence
    // the cast.
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int code = 0; code < 4; ++code) {
        if (lower == NAMES[code]) return code;
    }
    std::string_view digits = lower;
    const bool hex = digits.starts_with("0x");
    if (hex) digits.remove_prefix(2);
    const char *allowed = hex ? "0123456789abcdef" : "0123456789";
    // At most two digits reach std::stoi, so it cannot overflow. "16" and "0x1f" pass this test
    // but exceed 15 and fall through to the error, as does "0x" with no digits after it.
    if (!digits.empty() && digits.size() <= 2 && digits.find_first_not_of(allowed) == std::string_view::npos) {
        const int code = std::stoi(std::string(digits), nullptr, hex ? 16 : 10);
        if (code <= 15) return code;
    }
    throw usage_error("--type: '" + text +
                      "' is not a packet type (init, data, ack, response in any case, or 0 to 15)");
}

}  // namespace klov::tool
