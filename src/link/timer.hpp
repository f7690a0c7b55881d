// The response timer: counts milliseconds from its last start or restart
// over the platform's tick count, all arithmetic modulo 2^32.
//
// Each transmission starts it. While a reply is being received, a poll that
// took bytes of it restarts the count, so that a long reply at a slow rate
// is not cut off while it arrives; but only bytes inside a packet (after its
// DLE STX) do so, and at most KLOV_PACKET_MAX of them per transmission, the
// longest packet on the wire. Stray bytes and endless noise cannot hold the
// wait open: a transmission's wait ends at the latest when limit_ms pass
// without a restart after its budget of packet bytes is used up.
#pragma once

#include <klov32.h>

#include <cstdint>

namespace klov::link {

struct timer_record {
    std::uint32_t start_tick = 0;
    std::uint32_t limit_ms = 0;
    // The packet bytes that may still restart the count in this
    // transmission's wait (full until the first transmission).
    std::int32_t packet_bytes_left = KLOV_PACKET_MAX;
};

// A transmission: counts from now with this limit and a full budget.
void timer_start(timer_record &timer, std::uint32_t limit_ms);
// A retransmission: counts anew from now with the limit of the last start
// and a full budget.
void timer_restart(timer_record &timer);
// A poll took count bytes of a packet being received: counts anew from now
// while the budget lasts, and takes them from it.
void timer_restart_for_packet_bytes(timer_record &timer, std::int32_t count);
// True once more than limit_ms have passed since the last start or restart.
bool timer_expired(const timer_record &timer);
// The milliseconds until timer_expired turns true: 0 once it has.
std::uint32_t timer_remaining(const timer_record &timer);

}  // namespace klov::link
