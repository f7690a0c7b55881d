#include "link/timer.hpp"

#include <klov32.h>

#include "platform/platform.hpp"

namespace klov::link {

void timer_start(timer_record &timer, std::uint32_t limit_ms) {
    timer.limit_ms = limit_ms;
    timer.start_tick = platform::tick_ms();
    timer.packet_bytes_left = KLOV_PACKET_MAX;
}

void timer_restart(timer_record &timer) {
    timer.start_tick = platform::tick_ms();
    timer.packet_bytes_left = KLOV_PACKET_MAX;
}

void timer_restart_for_packet_bytes(timer_record &timer, std::int32_t count) {
    if (timer.packet_bytes_left <= 0 || count <= 0) {
        return;
    }
    timer.start_tick = platform::tick_ms();
    timer.packet_bytes_left -= count < timer.packet_bytes_left ? count : timer.packet_bytes_left;
}

bool timer_expired(const timer_record &timer) {
    // Unsigned subtraction gives the elapsed time across the wrap of the
    // tick count.
    const std::uint32_t elapsed = platform::tick_ms() - timer.start_tick;
    return elapsed > timer.limit_ms;
}

std::uint32_t timer_remaining(const timer_record &timer) {
    const std::uint32_t elapsed = platform::tick_ms() - timer.start_tick;
    if (elapsed > timer.limit_ms) {
        return 0;
    }
    // Expiry is strictly after the limit: one more millisecond. A limit of
    // 2^32 - 1 never expires; the largest count stands for it.
    const std::uint32_t left = timer.limit_ms - elapsed;
    return left == UINT32_MAX ? left : left + 1;
}

}  // namespace klov::link
