// Line modes ("8N1", "7e2") and the rates a port takes: the one reading of
// them for tty32's ttyOpenPortEx, the tool's --mode and --baud options and
// the virtual line's pacing. Header only and constexpr, so that each of them
// compiles the same rules in without linking anything.
#ifndef TTY32_LINE_MODE_H
#define TTY32_LINE_MODE_H

#include <cstdint>
#include <string_view>

namespace tty32 {

// The rates ttyOpenPortEx takes; a device may still refuse some of them.
inline constexpr std::int32_t BAUD_MIN = 50;
inline constexpr std::int32_t BAUD_MAX = 12000000;

struct line_mode {
    std::int32_t data_bits = 8;
    // 'N' none, 'E' even, 'O' odd, 'M' mark, 'S' space; always upper case.
    char parity = 'N';
    std::int32_t stop_bits = 1;
};

// Reads data bits (5 to 8), parity (N, E, O, M or S, in either case) and
// stop bits (1 or 2), as in "8N1" or "7e2", and nothing else: no spaces,
// no separators. False, with `mode` untouched, for anything else.
constexpr bool parse_line_mode(std::string_view text, line_mode &mode) {
    if (text.size() != 3 || text[0] < '5' || text[0] > '8' || (text[2] != '1' && text[2] != '2')) {
        return false;
    }
    char parity = text[1];
    if (parity >= 'a' && parity <= 'z') {
        parity = static_cast<char>(parity - 'a' + 'A');
    }
    if (parity != 'N' && parity != 'E' && parity != 'O' && parity != 'M' && parity != 'S') {
        return false;
    }
    mode.data_bits = text[0] - '0';
    mode.parity = parity;
    mode.stop_bits = text[2] - '0';
    return true;
}

// Whether a serial port opened through tty32 can run the mode: 7 or 8 data
// bits. Five and six bits only pace a virtual line.
constexpr bool port_takes(const line_mode &mode) { return mode.data_bits == 7 || mode.data_bits == 8; }

// Bits one character takes on the line: start bit, data bits, parity bit
// unless none, stop bits.
constexpr std::int32_t character_bits(const line_mode &mode) {
    return 1 + mode.data_bits + (mode.parity == 'N' ? 0 : 1) + mode.stop_bits;
}

}  // namespace tty32

#endif  // TTY32_LINE_MODE_H
