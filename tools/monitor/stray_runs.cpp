/*
 * Merges consecutive stray events by holding one back in held_ until something ends its run. add()
 * first lets idle() release a run whose pause has passed, then extends, releases or replaces the
 * held event, so events leave in the order they came. finish() has to be the last call, or a held
 * run never reaches the output.
 */
#include "stray_runs.hpp"

#include <iterator>
#include <utility>

namespace klov::monitor {

void stray_joiner::release(std::vector<event> &out) {
    if (!held_) return;
    out.push_back(std::move(*held_));
    // Moving from the optional's value leaves it engaged, so this reset is what marks nothing as
    // held.
    held_.reset();
}

void stray_joiner::add(std::int64_t time_us, std::vector<event> events, std::vector<event> &out) {
    if (!join_) {
        out.insert(out.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
        return;
    }
    idle(time_us, out);
    for (event &e : events) {
        if (e.kind != event_kind::stray) {
            release(out);
            out.push_back(std::move(e));
            continue;
        }
        // An event with cut bytes stays alone, as appending to it would hide the gap. With 200
        // bytes held, 56 more join and 57 do not.
        const bool joins = held_ && held_->source == e.source && held_->lost == e.lost && !held_->wire_cut() &&
                           !e.wire_cut() && held_->wire.size() + e.wire.size() <= STRAY_RUN_MAX;
        if (joins) {
            held_->wire.insert(held_->wire.end(), e.wire.begin(), e.wire.end());
            held_->wire_length += e.wire_length;
        } else {
            release(out);
            // A run longer than a line is shown in parts of STRAY_RUN_MAX.
            while (e.wire.size() > STRAY_RUN_MAX) {
                // 600 bytes give two parts of 256 and leave 88 to be held; any shortfall of wire
                // against wire_length stays with the remainder.
                event part = e;
                part.wire.assign(e.wire.begin(), e.wire.begin() + STRAY_RUN_MAX);
                part.wire_length = STRAY_RUN_MAX;
                e.wire.erase(e.wire.begin(), e.wire.begin() + STRAY_RUN_MAX);
                e.wire_length -= STRAY_RUN_MAX;
                out.push_back(std::move(part));
            }
            held_ = std::move(e);
        }
        last_us_ = time_us;
    }
}

void stray_joiner::idle(std::int64_t time_us, std::vector<event> &out) {
    if (held_ && time_us - last_us_ > STRAY_GAP_US) release(out);
}

void stray_joiner::finish(std::vector<event> &out) { release(out); }

}  // namespace klov::monitor
