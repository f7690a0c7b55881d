/*
 * Splits a time into local calendar fields, with the zone's UTC offset in seconds.
 */
#include "local_time.hpp"

namespace klov::monitor {

std::tm local_time_of(std::time_t t, long &utc_offset_s) {
    std::tm tm{};
    localtime_r(&t, &tm);
    utc_offset_s = tm.tm_gmtoff;
    return tm;
}

}  // namespace klov::monitor
