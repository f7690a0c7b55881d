#include "link/timer.hpp"

#include "platform/platform.hpp"
#include "state.hpp"

namespace klov::link {

void timer_start(std::uint32_t limit_ms) {
    state.link_timer.limit_ms = limit_ms;
    state.link_timer.start_tick = platform::tick_ms();
}

void timer_restart() { state.link_timer.start_tick = platform::tick_ms(); }

bool timer_expired() {
    // Unsigned subtraction gives the elapsed time across the wrap of the
    // tick count.
    const std::uint32_t elapsed = platform::tick_ms() - state.link_timer.start_tick;
    return elapsed > state.link_timer.limit_ms;
}

}  // namespace klov::link
