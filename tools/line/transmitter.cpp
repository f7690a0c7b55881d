/*
 * Queues the bytes of a line with a computed start and due time for each, and works out when to
 * wake for them. No byte starts before free_ns_, the end of the byte before it, so taking bytes
 * back also moves free_ns_ back. The pacer feeds the measured lateness of past wake-ups into its
 * next target.
 */
#include "transmitter.hpp"

#include <algorithm>

namespace klov::line {

void transmitter::hold(std::uint8_t byte, std::int64_t now, bool escape) {
    const std::int64_t start = std::max(now, free_ns_);
    const std::int64_t end = start + character_ns_;
    free_ns_ = end;
    pending_.push_back(held{start, end + delay_ns_, byte});
    last_is_dle_ = escape;
    if (escape) pending_.back().due_ns += dle_hold_ns_;
}

// Call it before hold() takes the new byte, because it changes the last pending entry.
void transmitter::next_byte_came() {
    if (dle_held()) {
        held &dle = pending_.back();
        dle.due_ns = dle.start_ns + character_ns_ + delay_ns_;
    }
    last_is_dle_ = false;
}

void transmitter::retract_dle() {
    if (!dle_held()) return;
    free_ns_ = pending_.back().start_ns;
    pending_.pop_back();
    last_is_dle_ = false;
}

// A byte already on the wire is finished.
std::size_t transmitter::flush(std::int64_t now) {
    // Start times never fall along the queue, so the first one after now ends the part to keep.
    std::size_t keep = 0;
    while (keep < pending_.size() && pending_[keep].start_ns <= now) ++keep;
    const std::size_t discarded = pending_.size() - keep;
    if (discarded == 0) return 0;
    free_ns_ = pending_[keep].start_ns;
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(keep), pending_.end());
    last_is_dle_ = false;
    return discarded;
}

void transmitter::sent(std::size_t count, std::uint8_t last) {
    // count must be from 1 to size().
    last_sent_ = pending_[count - 1];
    last_sent_.byte = last;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    if (pending_.empty()) last_is_dle_ = false;
}

std::int64_t pacer::target(std::int64_t next_due) const {
    return std::max(next_due - lead_ns_, last_target_ns_ + MIN_WAKE_NS);
}

void pacer::woke(std::int64_t target, std::int64_t asked_from, std::int64_t woke) {
    constexpr std::int64_t MAX_LEAD_NS = 200'000;
    last_target_ns_ = target;
    // A target already past when asked counts from the asking, so that delay is not taken for the
    // timer's.
    const std::int64_t overshoot = woke - std::max(target, asked_from + 1);
    window_least_ns_ = std::min(window_least_ns_, std::clamp<std::int64_t>(overshoot, 0, MAX_LEAD_NS));
    if (++window_wakes_ == WINDOW) {
        lead_ns_ = window_least_ns_;
        window_least_ns_ = std::numeric_limits<std::int64_t>::max();
        window_wakes_ = 0;
    }
}

}  // namespace klov::line
