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
struct HexError {
    std::size_t line = 0;
    std::size_t column = 0;
    std::string token;
    std::string reason;

    // "line 2, column 7: 'zz' is not hex".
    std::string describe() const;
};

struct HexParse {
    std::vector<std::uint8_t> bytes;
    std::optional<HexError> error;
};

// Reads bytes written as hex. Tokens are separated by white space, commas,
// colons or semicolons; a token is an even number of hex digits (two per
// byte, so "1002" is two bytes) or 0x followed by one or two digits. A '#'
// starts a comment that runs to the end of its line. Parsing stops at the
// first token that breaks these rules.
HexParse parse_hex(std::string_view text);

// Reads dumps line by line: plain hex as parse_hex reads it, and the dumps
// that tools print. An `xxd` line ("00000010: 1002 0111 6162  ....ab") gives
// the hex between the offset and the text column. A `socat -x` dump gives
// the hex lines of each transfer ("> 2026/12/23 20:00:00.000000  length=11
// from=0 to=10" heads one, "--" ends it; a hex line starts with a space and
// may have the text after two spaces). Every other line is plain hex.
class DumpReader {
public:
    // The bytes of one line (without its line feed); line counts from 1 and
    // is what an error reports.
    HexParse line(std::string_view text, std::size_t line);

    // The direction of the socat transfer the last line belonged to: '>' or
    // '<', or 0 for a line outside any transfer. The two directions of a
    // relay are two streams; a packet of one may be split around the other's
    // transfers.
    char direction() const { return in_socat_transfer_ ? direction_ : 0; }

private:
    bool in_socat_transfer_ = false;
    char direction_ = 0;
};

// "10 02 01": two upper-case digits per byte, one space between bytes.
std::string format_hex(std::span<const std::uint8_t> bytes);

// The bytes as text for a person: printable ASCII as it is, every other byte
// as '.'.
std::string printable_text(std::span<const std::uint8_t> bytes);

}  // namespace klov::tool
