#include "local_time.hpp"

namespace klov::monitor {

// The C library of Windows has no tm_gmtoff: the offset is the local time
// read back as if it were UTC, less the moment itself.
std::tm local_time_of(std::time_t t, long &utc_offset_s) {
    std::tm tm{};
    localtime_s(&tm, &t);
    std::tm copy = tm;
    utc_offset_s = static_cast<long>(_mkgmtime(&copy) - t);
    return tm;
}

}  // namespace klov::monitor
