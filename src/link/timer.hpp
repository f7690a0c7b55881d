// The response timer: counts milliseconds from its last start or restart
// over the platform's tick count, all arithmetic modulo 2^32.
#pragma once

#include <cstdint>

namespace klov::link {

struct timer_record {
    std::uint32_t start_tick = 0;
    std::uint32_t limit_ms = 0;
};

void timer_start(std::uint32_t limit_ms);
// Counts anew from now with the limit of the last start.
void timer_restart();
// True once more than limit_ms have passed since the last start or restart.
bool timer_expired();

}  // namespace klov::link
