// The optional traffic log: one text line per frame sent or received, while
// the log directory exists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "codec/constants.hpp"

namespace klov::log {

inline constexpr std::int32_t RX = 0;
inline constexpr std::int32_t TX = 1;

// The three areas a record is composed in, each large enough for the
// longest frame of 512 bytes, so that every record keeps its form and no
// frame is ever cut: the copy area holds the frame and a terminating zero,
// the list area five characters per byte, the line area the whole record.
// They live on the stack of the call that writes the record (about 6 KB),
// not in a line's context: lines stay small, and records composed on two
// threads at once never share an area.
inline constexpr std::size_t MAX_FRAME = codec::PACKET_BUFFER_SIZE;
inline constexpr std::size_t COPY_AREA_SIZE = MAX_FRAME + 1;
inline constexpr std::size_t LIST_AREA_SIZE = 5 * MAX_FRAME + 1;
// 47 fixed characters (with the line feed), the raw text, the byte list.
inline constexpr std::size_t RECORD_FIXED = 47;
// One more in front: room for the line feed that ends a cut record.
inline constexpr std::size_t LINE_AREA_SIZE = 1 + RECORD_FIXED + MAX_FRAME + 5 * MAX_FRAME + 1;

struct record_areas {
    std::array<std::uint8_t, COPY_AREA_SIZE> copy_area;
    std::array<char, LIST_AREA_SIZE> list_area;
    std::array<char, LINE_AREA_SIZE> line_area;
};

// Composes the record of one frame into areas.line_area, from its second
// character on, and returns its length in characters, the line feed
// included. direction 0 is Rx, any other value Tx. A length outside 0 to 512
// is taken as the nearest bound.
std::size_t compose_record(record_areas &areas, std::int32_t direction, const std::uint8_t *data, std::int32_t length);

// Appends the frame's record to the log file when the log directory exists
// and the file is a regular file of its own (see platform::open_log_file).
// Reports nothing and keeps errno; a log that cannot be written changes
// nothing else but the count of records not written.
void log_traffic(std::int32_t direction, const std::uint8_t *data, std::int32_t length);

// reset 0: the number of records not written since load or the last reset.
// Any other value: sets that number to 0 and returns 1.
std::int32_t get_records_not_written(std::int32_t reset);

// Forgets that the last record was cut short and the records not written,
// as at load (for tests).
void forget_log_history();

}  // namespace klov::log
