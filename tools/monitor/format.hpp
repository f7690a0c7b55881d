// The monitor's events as a person reads them (one line each) and as a
// program reads them (one JSON object each).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "traffic.hpp"

namespace klov::monitor {

// The names of a line's sides, by source number: what a run from that side
// is called in the output, such as "a->b".
using side_names = std::vector<std::string>;

// "a->b" and "b->a": the two directions of a virtual line.
side_names line_side_names();

// The name of a side; "side N" for one without a name.
std::string side_name(const side_names &names, std::size_t source);

// How the time of a line reads: microseconds since the start ("1234 us",
// the default, --time rel), or the wall-clock time with microseconds
// (--time wall): local time in text ("2026-12-25 17:27:19.123456", as
// socat -x shows it), ISO 8601 with the UTC offset in JSON's "time"
// ("2026-12-25T17:27:19.123456+01:00"), beside "time_us".
struct time_style {
    bool wall = false;
    // Microseconds since the epoch at time 0 of the lines.
    std::int64_t start_epoch_us = 0;
};

// A wall-clock style whose time 0 is `start` of the steady clock.
time_style wall_time_from(std::chrono::steady_clock::time_point start);

// The time column of a text line.
std::string time_text(std::int64_t time_us, const time_style &style);

// ISO 8601 local time with microseconds and the UTC offset.
std::string iso_time(std::int64_t epoch_us);

// The verdict's name, as wire::check_name gives it: "ok", "short", "bad
// sum", "bad second sum".
std::string check_name(check_result check);

// The marks of a frame as words: "repeat", "retransmission", "stored
// answer", "unmatched", "dropped pair", "lost".
std::vector<std::string> mark_names(const event &e);

// One line without a line feed, such as
//     "      1234 us  a->b  data      address   1  seq  1  ok              3 bytes 61 62 63 |abc|  [retransmission]"
// With wire, the bytes as they were on the wire follow on a second line,
// and the payload is given as text only, its hex being there.
std::string text_line(const event &e, const side_names &names, bool wire = false, const time_style &time = {});

// One JSON object, with the frame fields every command of the tool names
// alike (address, type, sequence, length, payload in hex, text, check as
// check_name gives it) and the watch's own: "time_us" (microseconds since
// the start of the watch), "direction" (the side's name), "kind" ("frame",
// "stray", "unfinished", "overlong"), "wire" (the bytes on the wire, hex) and
// for frames "marks" (the words of mark_names). "lost" is present and true
// for bytes the line dropped; unfinished packets add "cut_by" ("next packet"
// or "end").
// With a wall-clock time style, "time" too.
nlohmann::json json_object(const event &e, const side_names &names, const time_style &time = {});

// Counts of a whole watch, for the closing line of a decode: the tool's
// counts of decoded frames (capture_counts::summary is the watch's line).
using totals = tool::capture_counts;

}  // namespace klov::monitor
