#include "link/timer.hpp"

#include <klov32.h>

#include <algorithm>

#include "platform/platform.hpp"

namespace klov::link {

void timer_start(timer_record &timer, std::uint32_t limit_ms) {
    timer.limit_ms = limit_ms;
    timer_restart(timer);
}

namespace {

// How far ahead of now a tick lies: 0 for now or a tick in the past.
std::uint32_t ahead_of(std::uint32_t tick, std::uint32_t now) {
    const std::uint32_t ahead = tick - now;
    return ahead < START_AHEAD_MAX_MS ? ahead : 0;
}

}  // namespace

void timer_restart(timer_record &timer) {
    const std::uint32_t now = platform::tick_ms();
    // A packet still leaving the line: its wait counts from its last byte.
    const std::uint32_t ahead = timer.send_ends_later ? ahead_of(timer.send_ends_tick, now) : 0;
    timer.start_tick = now + ahead;
    timer.started_ahead = ahead > 0;
    timer.send_ends_later = false;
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
    timer.send_ends_later = false;
    if (length <= 0) {
        return;
    }
    // A write that waits until its bytes have left took less than took_ms +
    // 1 ms (the tick's resolution) for length characters, so the longest
    // frame takes less than that scaled to KLOV_PACKET_MAX characters; the
    // answer comes at the same rate on a serial line. A write that returned
    // at once shows nothing, and the unseen rate's time stands.
    const std::uint64_t scaled =
        ((static_cast<std::uint64_t>(took_ms) + 1u) * KLOV_PACKET_MAX + static_cast<std::uint64_t>(length) - 1u) /
        static_cast<std::uint64_t>(length);
    timer.frame_ms = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(scaled, UNSEEN_RATE_FRAME_MS, UINT32_MAX));
}

void timer_note_queued(timer_record &timer, std::int32_t left_us, std::int32_t length) {
    const auto left_ms = static_cast<std::uint32_t>((std::max(left_us, 0) + 999) / 1000);
    timer.send_ends_tick = platform::tick_ms() + left_ms;
    timer.send_ends_later = true;
    if (length <= 0 || left_us <= 0) {
        return;
    }
    // The line time of length characters, scaled to the longest frame.
    const std::uint64_t scaled =
        (static_cast<std::uint64_t>(left_us) * KLOV_PACKET_MAX / static_cast<std::uint64_t>(length) + 999u) / 1000u;
    timer.frame_ms = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(scaled, UNSEEN_RATE_FRAME_MS, UINT32_MAX));
}

std::uint32_t timer_sending_ms(const timer_record &timer) {
    return timer.started_ahead ? ahead_of(timer.sent_tick, platform::tick_ms()) : 0;
}

namespace {

// The milliseconds left, 0 once expired, counted as timer_expired counts:
// unsigned subtraction gives the elapsed time across the wrap of the tick
// count, a start still ahead (a packet leaving the line) adds its distance,
// and the wait ends at the first of the two bounds.
std::uint64_t time_left(const timer_record &timer) {
    const std::uint32_t now = platform::tick_ms();
    const std::uint64_t longest_wait = static_cast<std::uint64_t>(timer.limit_ms) + timer.frame_ms;
    const auto left = [now, &timer](std::uint32_t since_tick, std::uint64_t bound) -> std::int64_t {
        const std::uint32_t ahead = timer.started_ahead ? ahead_of(since_tick, now) : 0;
        const std::uint32_t since = ahead > 0 ? 0 : now - since_tick;
        return static_cast<std::int64_t>(bound + ahead) - static_cast<std::int64_t>(since);
    };
    const std::int64_t from_start = left(timer.start_tick, timer.limit_ms);
    const std::int64_t from_sent = left(timer.sent_tick, longest_wait);
    if (from_start < 0 || from_sent < 0) {
        return 0;
    }
    // Expiry is strictly after a bound: one more millisecond.
    return static_cast<std::uint64_t>(std::min(from_start, from_sent)) + 1u;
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
