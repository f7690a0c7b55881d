// Reading the library's traffic log back: one record per frame sent (Tx, a
// whole packet) or received by a master (Rx, a packet body).
//
// A record is
//   Time=HH:MM:SS.mmm Tx=<raw text> TxBytes= <byte list> BytesSent=<n>
// with Rx=, RxBytes= and BytesRecd= for received frames. The raw text is the
// frame's bytes up to the first zero byte, written unchanged, so it may hold
// anything, line feeds and the field names included. The parser therefore
// takes the frame from the byte list and its count, and uses the raw text
// only to confirm where the record's fields lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "klov32.h"
#include "traffic_way.hpp"

namespace klov::tool {

struct log_record {
    // The line on which the record starts, counting from 1.
    std::size_t line = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    traffic_way direction = traffic_way::sent;
    std::vector<std::uint8_t> frame;
};

// A line that is not a record; the parser goes on at the next line.
struct log_problem {
    std::size_t line = 0;
    std::string reason;
};

using log_entry = std::variant<log_record, log_problem>;

struct log_parse {
    // Records and problems in the order of the file.
    std::vector<log_entry> entries;
    std::size_t records = 0;
    std::size_t problems = 0;
};

// The library's frames have at most this many bytes; a record that claims
// more is not one of its records.
inline constexpr std::size_t kMaxLoggedFrame = KLOV_PACKET_MAX;

// Parses a whole log. Any input is accepted. Records written with CR LF
// line ends (a log from Windows) are read as well.
log_parse parse_log(std::span<const std::uint8_t> text);

// A record as `klov log` prints it: time, direction, length, and the frame
// decoded (a Tx frame as a packet, an Rx frame as a body), with notes on
// the lines below.
std::string render_record(const log_record &record);

}  // namespace klov::tool
