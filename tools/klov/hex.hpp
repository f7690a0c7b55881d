// Hex text in and out: the notation the tool uses for bytes on its command
// line, in capture files and in everything it prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace klov::tool {

// Where hex text stops making sense. line and column count from 1.
struct hex_error {
    std::size_t line = 0;
    std::size_t column = 0;
    std::string token;
    std::string reason;

    // "line 2, column 7: 'zz' is not hex".
    std::string describe() const;
};

struct hex_parse {
    std::vector<std::uint8_t> bytes;
    std::optional<hex_error> error;
    // A dump line that ends a `hexdump -C` repeat ('*'): the bytes of the
    // line before the '*' stand `repeat` more times in front of `bytes`.
    // Kept as a count, so that a long run of one line is not held whole.
    std::vector<std::uint8_t> repeated;
    std::uint64_t repeat = 0;
};

// Reads bytes written as hex. Tokens are separated by white space, commas,
// colons or semicolons; a token is an even number of hex digits (two per
// byte, so "1002" is two bytes), a single digit (one byte: "1 2 3" is
// 01 02 03) or 0x followed by one or two digits. A '#'
// starts a comment that runs to the end of its line. Parsing stops at the
// first token that breaks these rules.
hex_parse parse_hex(std::string_view text);

// Reads dumps line by line: plain hex as parse_hex reads it, and the dumps
// that tools print. An `xxd` line ("00000010: 1002 0111 6162  ....ab") gives
// the hex between the offset and the text column. A `hexdump -C` line
// ("00000010  10 02 01 11 61 62 63 31  95 10 03  |....abc1...|") gives the
// bytes between the offset and the |text| column; its '*' (the line before
// repeats up to the next offset) and its closing offset alone are read once
// a hexdump line has been seen. An `xxd -i` array ("unsigned char f[] = {",
// lines of 0x10, 0x02, ..., "};", "unsigned int f_len = 11;") gives its
// bytes, and a length that disagrees with them is an error. A `socat -x` dump gives
// the hex lines of each transfer ("> 2026/12/23 20:00:00.000000  length=11
// from=0 to=10" heads one, "--" ends it; a hex line starts with a space and
// may have the text after two spaces). Every other line is plain hex.
class dump_reader {
public:
    // The bytes of one line (without its line feed); line counts from 1 and
    // is what an error reports.
    hex_parse line(std::string_view text, std::size_t line);

    // The direction of the socat transfer the last line belonged to: '>' or
    // '<', or 0 for a line outside any transfer. The two directions of a
    // relay are two streams; a packet of one may be split around the other's
    // transfers.
    char direction() const { return in_socat_transfer_ ? direction_ : 0; }

private:
    hex_parse hexdump_line(std::string_view text, std::size_t line, std::size_t data_start);
    hex_parse xxd_array_line(std::string_view text, std::size_t line);

    bool in_socat_transfer_ = false;
    char direction_ = 0;
    // hexdump -C: the offset the next line should have, the last line's
    // bytes, and whether a '*' came after them.
    bool in_hexdump_ = false;
    std::uint64_t hexdump_next_ = 0;
    std::vector<std::uint8_t> hexdump_last_;
    bool hexdump_repeating_ = false;
    // xxd -i: inside an array, and the bytes it held (checked against its
    // _len line).
    bool in_xxd_array_ = false;
    std::optional<std::uint64_t> xxd_array_bytes_;
};

// "10 02 01": two upper-case digits per byte, one space between bytes.
std::string format_hex(std::span<const std::uint8_t> bytes);

// The bytes as text for a person: printable ASCII as it is, every other byte
// as '.'.
std::string printable_text(std::span<const std::uint8_t> bytes);

// "1 byte", "3 bytes": a count with the word for it, as every output
// writes counts.
std::string plural(std::size_t n, const char *one, const char *many);

// A payload for a person: "2 bytes 4F 4B |OK|".
std::string payload_text(std::span<const std::uint8_t> payload);

}  // namespace klov::tool
