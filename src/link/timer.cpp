#include "link/timer.hpp"

#include "platform/platform.hpp"

namespace klov::link {

LinkTimer link_timer{};

void timer_start(std::uint32_t limit_ms) {
    link_timer.limit_ms = limit_ms;
    link_timer.start_tick = platform::tick_ms();
}

void timer_restart() { link_timer.start_tick = platform::tick_ms(); }

bool timer_expired() {
    // Unsigned subtraction gives the elapsed time across the wrap of the
    // tick count.
    const std::uint32_t elapsed = platform::tick_ms() - link_timer.start_tick;
    return elapsed > link_timer.limit_ms;
}

}  // namespace klov::link
