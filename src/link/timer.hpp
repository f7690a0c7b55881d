// The response timer: counts milliseconds from its last start or restart
// over the platform's tick count, all arithmetic modulo 2^32.
//
// Each transmission starts it. While an answer is being received, a poll that
// took bytes of it restarts the count, so that a long answer at a slow rate
// is not cut off while it arrives; but only bytes inside a packet (after its
// DLE STX) do so, and at most KLOV_PACKET_MAX of them per transmission, the
// longest packet on the wire. Stray bytes and endless noise cannot hold the
// wait open: a transmission's wait ends at the latest when limit_ms pass
// without a restart after its budget of packet bytes is used up.
//
// Restarts never stretch a transmission's wait beyond its limit plus the
// time the longest frame needs on the line: an answer that begins just before
// the limit still arrives whole at any rate, while a packet trickled a byte
// at a time (each byte within the limit of the last) is cut there instead
// of after 512 limits.
#pragma once

#include <klov32.h>

#include <cstdint>

namespace klov::link {

// The longest frame's time on a line whose rate the writes do not show: 512
// characters of 10 bits at 9600 baud, the rate these lines commonly run at,
// rounded up. A write that returns before its bytes have left (a network
// line, a pseudo-terminal without line timing) shows no rate; an answer that
// needs longer than its timeout plus this at a slower rate needs a timeout
// that covers it there.
inline constexpr std::uint32_t UNSEEN_RATE_FRAME_MS = (KLOV_PACKET_MAX * 10u * 1000u + 9599u) / 9600u;

struct timer_record {
    std::uint32_t start_tick = 0;
    std::uint32_t limit_ms = 0;
    // The packet bytes that may still restart the count in this
    // transmission's wait (full until the first transmission).
    std::int32_t packet_bytes_left = KLOV_PACKET_MAX;
    // The tick of the last start or restart by a (re)transmission; restarts
    // by packet bytes leave it alone.
    std::uint32_t sent_tick = 0;
    // The time the longest frame needs on the line, as far as the last
    // write showed the line's rate.
    std::uint32_t frame_ms = UNSEEN_RATE_FRAME_MS;
    // The tick at which the last packet handed to the port's queue has left
    // the line (a write that does not wait for it), and whether the next
    // start or restart counts from then instead of from now.
    std::uint32_t send_ends_tick = 0;
    bool send_ends_later = false;
    // True when the last start or restart lay ahead of its moment: only
    // then may start_tick and sent_tick be ahead of now.
    bool started_ahead = false;
};

// The furthest ahead a start may lie, for a packet still leaving the line:
// a tick further ahead than this is taken for one in the past (the count
// wrapped), so a timer of at most 2^31 ms minus this counts right.
inline constexpr std::uint32_t START_AHEAD_MAX_MS = 1u << 22;

// A transmission: counts from now with this limit and a full budget.
void timer_start(timer_record &timer, std::uint32_t limit_ms);
// A retransmission: counts anew from now with the limit of the last start
// and a full budget.
void timer_restart(timer_record &timer);
// A poll took count bytes of a packet being received: counts anew from now
// while the budget lasts, and takes them from it.
void timer_restart_for_packet_bytes(timer_record &timer, std::int32_t count);
// A write of length bytes returned took_ms after it began: where that shows
// the line's rate, the longest frame's time follows from it.
void timer_note_write(timer_record &timer, std::uint32_t took_ms, std::int32_t length);
// A write put length bytes into the port's queue and returned; the last of
// them leaves the line left_us from now. The next start or restart counts
// from then, and where left_us shows the line's rate (above 0), the longest
// frame's time follows from it.
void timer_note_queued(timer_record &timer, std::int32_t left_us, std::int32_t length);
// The milliseconds until the last (re)transmission's packet has left the
// line, 0 once it has.
std::uint32_t timer_sending_ms(const timer_record &timer);
// True once more than limit_ms have passed since the last start or restart,
// or more than limit_ms plus the longest frame's time since the last
// (re)transmission.
bool timer_expired(const timer_record &timer);
// The milliseconds until timer_expired turns true: 0 once it has.
std::uint32_t timer_remaining(const timer_record &timer);

}  // namespace klov::link
