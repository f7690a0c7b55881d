// A paced port's transmitter, like a UART's: the bytes taken from the
// writer wait in its transmit buffer, each put on the wire one character
// time after the one before it (the first of a burst one character time
// after it was written), and handed on when its last bit is on the wire,
// plus any delay fault. A flush of the writer's output discards what has
// not started on the wire. Unpaced (character time 0) every byte is due at
// once. And the pacer: when the relay asks the timer to wake it for the next
// due byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>

namespace klov::line {

// A byte taken from its writer: when it starts on the wire and when it may
// be handed on.
struct held {
    std::int64_t start_ns;
    std::int64_t due_ns;
    std::uint8_t byte;
};

class transmitter {
public:
    // dle_hold_ns: how much longer a DLE that ends what the writer has
    // written so far waits for the byte that tells what it is (0: it waits
    // for nothing).
    transmitter(std::int64_t character_ns, std::int64_t delay_ns, std::int64_t dle_hold_ns)
        : character_ns_(character_ns), delay_ns_(delay_ns), dle_hold_ns_(dle_hold_ns) {}

    // Puts a byte taken at now into the buffer with its times on the wire;
    // escape: it is a DLE whose meaning the next byte gives.
    void hold(std::uint8_t byte, std::int64_t now, bool escape);
    // The last byte held is a DLE that waits for the next byte.
    bool dle_held() const { return last_is_dle_ && !pending_.empty(); }
    // The next byte came: a DLE held back for it may go when the rest can.
    void next_byte_came();
    // Takes the held DLE back (a dropped packet opens with it), its time on
    // the wire given up.
    void retract_dle();
    // The writer discarded its output: what has not started on the wire by
    // now goes. Returns how many bytes went.
    std::size_t flush(std::int64_t now);
    // The first `count` bytes went on; `last` is the last of them as the
    // medium carried it (for collisions).
    void sent(std::size_t count, std::uint8_t last);

    const std::deque<held> &pending() const { return pending_; }
    std::size_t size() const { return pending_.size(); }
    // The byte handed on last, as the medium carried it; due_ns 0: none yet.
    const held &last_sent() const { return last_sent_; }

private:
    std::int64_t character_ns_;
    std::int64_t delay_ns_;
    std::int64_t dle_hold_ns_;
    std::deque<held> pending_;
    std::int64_t free_ns_ = 0;  // when the last byte taken leaves the wire
    bool last_is_dle_ = false;  // the last byte held is an unmatched DLE
    held last_sent_{0, 0, 0};
};

// When a paced relay asks to be woken for the next due byte. A timer wakes a
// thread some tens of microseconds after the time it asks for, and each
// wake-up costs the thread about as much CPU again on a virtual machine. So
// the relay sleeps in the kernel until a byte is due, asking to be woken as
// much earlier as the timer has recently been late at the least, and never
// spins on the clock: a byte that is not due when the thread wakes waits for
// the next wake-up. Wake-ups come at most one per MIN_WAKE_NS; at rates
// whose character time is shorter, each wake-up hands on the bytes due
// since the last.
class pacer {
public:
    static constexpr std::int64_t MIN_WAKE_NS = 80'000;
    // The lead is the least lateness of the timer over the last WINDOW
    // timed wake-ups: aiming that much early makes almost no wake-up come
    // before its byte is due, and the rest of the timer's lateness is the
    // byte's.
    static constexpr int WINDOW = 32;

    // The time to ask the timer for, for a byte due at next_due.
    std::int64_t target(std::int64_t next_due) const;
    // A timed wait for target ended at woke (not a wait that input ended).
    void woke(std::int64_t target, std::int64_t asked_from, std::int64_t woke);

private:
    std::int64_t lead_ns_ = 0;
    std::int64_t window_least_ns_ = std::numeric_limits<std::int64_t>::max();
    int window_wakes_ = 0;
    std::int64_t last_target_ns_ = 0;
};

}  // namespace klov::line
