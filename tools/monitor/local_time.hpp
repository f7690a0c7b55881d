// The local time of a moment and its offset from UTC, as the operating
// system knows them (posix/local_time.cpp, windows/local_time.cpp).
#pragma once

#include <ctime>

namespace klov::monitor {

// The broken-down local time of t; utc_offset_s gets its offset east of UTC
// in seconds (with summer time where it applies).
std::tm local_time_of(std::time_t t, long &utc_offset_s);

}  // namespace klov::monitor
