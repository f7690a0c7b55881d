#include "fault_stage.hpp"

namespace klov::line {

namespace {

// A number in [0, 1) from the top 53 bits of one draw. Written out rather
// than taken from std::uniform_real_distribution, whose results differ
// between standard libraries, so that a seed means the same faults
// everywhere.
double unit(std::mt19937_64 &generator) { return static_cast<double>(generator() >> 11) * 0x1.0p-53; }

}  // namespace

fault_stage::fault_stage(const faults &settings, std::size_t source) : settings_(settings), source_(source) {
    std::seed_seq sequence{static_cast<std::uint32_t>(settings.seed), static_cast<std::uint32_t>(settings.seed >> 32),
                           static_cast<std::uint32_t>(source)};
    generator_.seed(sequence);
}

byte_verdict fault_stage::take(std::uint8_t byte, bool dle_held) {
    byte_verdict v;
    v.byte = byte;
    // The draws for a byte do not depend on the probabilities being 0, nor
    // on packet faults, so the pattern stays the same when only one setting
    // changes: the n-th byte a port writes meets the same draws.
    const bool drop = unit(generator_) < settings_.drop;
    const bool corrupt = unit(generator_) < settings_.corrupt;
    const auto bit = static_cast<unsigned>(generator_() >> 61);
    const bool in_packet = framer_.in_packet();
    bool kept = true;
    switch (framer_.take(byte)) {
    case wire::step::start:
        v.packet_started = true;
        ++packets_;
        dropping_ = false;
        damage_pending_ = false;
        for (const packet_fault &fault : settings_.packets) {
            if (fault.source == source_ && fault.number == packets_) {
                dropping_ = dropping_ || fault.action == packet_action::drop;
                damage_pending_ = damage_pending_ || fault.action == packet_action::damage;
            }
        }
        v.packet_dropped = dropping_;
        // The DLE in front of the STX opens the packet too.
        v.retract_dle = dropping_ && dle_held;
        kept = !dropping_;
        break;
    case wire::step::stored:
        // The first plain body byte; never the second DLE of a pair.
        if (damage_pending_ && byte != codec::DLE) {
            v.byte = static_cast<std::uint8_t>(byte ^ ((byte ^ 0x01U) == codec::DLE ? 0x02U : 0x01U));
            damage_pending_ = false;
            v.damaged = true;
            v.packet_damaged = true;
        }
        kept = !dropping_;
        break;
    case wire::step::escape:
    case wire::step::dropped_pair:
        // Outside a packet a DLE goes on: the byte after it says whether it
        // opens one.
        kept = !(in_packet && dropping_);
        break;
    case wire::step::end:
    case wire::step::overlong:
        // The packet ends with this byte, for a receiver as for the fault.
        kept = !dropping_;
        dropping_ = false;
        damage_pending_ = false;
        break;
    case wire::step::outside:
        break;
    }
    v.escape_pending = framer_.escape_pending();
    v.kept = kept && !drop;
    if (v.kept && corrupt) v.flip = static_cast<std::uint8_t>(1U << bit);
    return v;
}

}  // namespace klov::line
