#include "link/timer.hpp"

#include <klov32.h>

#include "platform/platform.hpp"
#include "state.hpp"

namespace klov::link {

void timer_start(std::uint32_t limit_ms) {
    state.link_timer.limit_ms = limit_ms;
    state.link_timer.start_tick = platform::tick_ms();
    state.link_timer.packet_bytes_left = KLOV_PACKET_MAX;
}

void timer_restart() {
    state.link_timer.start_tick = platform::tick_ms();
    state.link_timer.packet_bytes_left = KLOV_PACKET_MAX;
}

void timer_restart_for_packet_bytes(std::int32_t count) {
    timer_record &t = state.link_timer;
    if (t.packet_bytes_left <= 0 || count <= 0) {
        return;
    }
    t.start_tick = platform::tick_ms();
    t.packet_bytes_left -= count < t.packet_bytes_left ? count : t.packet_bytes_left;
}

bool timer_expired() {
    // Unsigned subtraction gives the elapsed time across the wrap of the
    // tick count.
    const std::uint32_t elapsed = platform::tick_ms() - state.link_timer.start_tick;
    return elapsed > state.link_timer.limit_ms;
}

}  // namespace klov::link
