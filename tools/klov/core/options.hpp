// The option checks and option groups that several subcommands share, so
// that each option reads and fails the same way wherever it appears.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace klov::tool {

inline constexpr long long INT_OPTION_MAX = 2147483647;

// A whole number from low to high, in decimal or as hex after 0x (a
// leading 0 is decimal, not octal), with a message that says so for any
// other text. It rewrites the text in decimal: add it with transform(),
// not check(), whose validators cannot change the text.
CLI::Validator whole_number(long long low, long long high);

// --time wall|rel: whether the times of what shows frames read as the
// wall clock (local time with microseconds; ISO 8601 in JSON) instead of
// microseconds since the start (rel, the default). The option, so that a
// command can tell whether it was given.
CLI::Option *add_time_option(CLI::App &sub, bool &wall);

// A list of addresses from 0 to 255 as engineers write them: items
// separated by commas, each an address (5, 0x10) or an inclusive range
// A-B or A:B (1-20, 0x10:0x1f). The addresses in the order given, or
// nothing when the text is not such a list, with the reason in problem.
std::optional<std::vector<int>> parse_address_list(const std::string &text, std::string &problem);

// A whole number from 0 to 2^64 - 1, such as a seed: digits only, so that
// "-1" or a 21-digit number is refused rather than wrapped.
CLI::Validator seed_number();

// A probability from 0 to 1.
CLI::Validator probability();

struct payload_option {
    std::optional<std::string> hex;   // --data
    std::optional<std::string> text;  // --text
};

// --data HEX and --text TEXT, which exclude each other; what names the
// payload in the help ("Payload", "Answer"...).
void add_payload_options(CLI::App &sub, payload_option &payload, const std::string &what);

// The payload given by --data or --text; empty when neither was given.
// Throws usage_error for bad hex.
std::vector<std::uint8_t> payload_bytes(const payload_option &payload);

// The message for a payload of size bytes that no packet can hold.
std::string payload_too_long(std::size_t size);

// The message for a payload that a packet can hold but no receiver takes:
// a receiver accepts at most KLOV_RECEIVE_PAYLOAD_MAX (253) payload bytes,
// one fewer than the builder puts into a packet.
std::string payload_not_receivable(std::size_t size);

// A packet type given by name (init, data, ack, response) or code (0 to
// 15). Throws usage_error otherwise.
int parse_packet_type(const std::string &text);

}  // namespace klov::tool
