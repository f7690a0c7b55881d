#include "link/timer.hpp"

#include <klov32.h>

#include <algorithm>

#include "platform/platform.hpp"

namespace klov::link {

void timer_start(timer_record &timer, std::uint32_t limit_ms) {
    timer.limit_ms = limit_ms;
    timer_restart(timer);
}

void timer_restart(timer_record &timer) {
    timer.start_tick = platform::tick_ms();
    timer.sent_tick = timer.start_tick;
    timer.packet_bytes_left = KLOV_PACKET_MAX;
}

void timer_restart_for_packet_bytes(timer_record &timer, std::int32_t count) {
    if (timer.packet_bytes_left <= 0 || count <= 0) {
        return;
    }
    timer.start_tick = platform::tick_ms();
    timer.packet_bytes_left -= count < timer.packet_bytes_left ? count : timer.packet_bytes_left;
}

void timer_note_write(timer_record &timer, std::uint32_t took_ms, std::int32_t length) {
    if (length <= 0) {
        return;
    }
    // A write that waits until its bytes have left took less than took_ms +
    // 1 ms (the tick's resolution) for length characters, so the longest
    // frame takes less than that scaled to KLOV_PACKET_MAX characters; the
    // reply comes at the same rate on a serial line. A write that returned
    // at once shows nothing, and the unseen rate's time stands.
    const std::uint64_t scaled =
        ((static_cast<std::uint64_t>(took_ms) + 1u) * KLOV_PACKET_MAX + static_cast<std::uint64_t>(length) - 1u) /
        static_cast<std::uint64_t>(length);
    timer.frame_ms = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(scaled, UNSEEN_RATE_FRAME_MS, UINT32_MAX));
}

namespace {

// The milliseconds left, 0 once expired, counted as timer_expired counts:
// unsigned subtraction gives the elapsed time across the wrap of the tick
// count, and the wait ends at the first of the two bounds.
std::uint64_t time_left(const timer_record &timer) {
    const std::uint32_t now = platform::tick_ms();
    const std::uint32_t since_start = now - timer.start_tick;
    const std::uint32_t since_sent = now - timer.sent_tick;
    const std::uint64_t longest_wait = static_cast<std::uint64_t>(timer.limit_ms) + timer.frame_ms;
    if (since_start > timer.limit_ms || since_sent > longest_wait) {
        return 0;
    }
    // Expiry is strictly after a bound: one more millisecond.
    return std::min<std::uint64_t>(timer.limit_ms - since_start, longest_wait - since_sent) + 1u;
}

}  // namespace

bool timer_expired(const timer_record &timer) { return time_left(timer) == 0; }

std::uint32_t timer_remaining(const timer_record &timer) {
    // A limit of 2^32 - 1 never expires; the largest count stands for it.
    if (timer.limit_ms == UINT32_MAX) {
        return UINT32_MAX;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(time_left(timer), UINT32_MAX));
}

}  // namespace klov::link
