#include "traffic.hpp"

#include <stdexcept>
#include <utility>

namespace klov::monitor {

check_result check_body(std::span<const std::uint8_t> body) {
    if (body.size() < BODY_OVERHEAD) return check_result::short_body;
    std::uint32_t s1 = 0;
    std::uint32_t s2 = 0;
    for (std::uint8_t b : body) {
        s1 = (s1 + b) % 255;
        s2 = (s2 + s1) % 255;
    }
    if (s1 != 0) return check_result::bad_sum;
    if (s2 != 0) return check_result::bad_second_sum;
    return check_result::ok;
}

traffic_decoder::traffic_decoder(std::size_t sources) {
    if (sources == 0 || sources > MAX_SOURCES) throw std::invalid_argument("a line has 1 to 64 sides");
    sides_.resize(sources);
}

std::vector<event> traffic_decoder::feed(std::int64_t time_us, std::size_t source, std::span<const std::uint8_t> bytes,
                                         bool lost) {
    if (source >= sides_.size()) throw std::out_of_range("no such side of the line");
    framer &f = lost ? sides_[source].lost : sides_[source].delivered;
    std::vector<event> out;
    for (std::uint8_t b : bytes) step(f, source, lost, time_us, b, out);
    flush_stray(f, source, lost, out);
    return out;
}

std::vector<event> traffic_decoder::finish() {
    std::vector<event> out;
    for (std::size_t source = 0; source < sides_.size(); ++source) {
        for (bool lost : {false, true})
            end_framing(lost ? sides_[source].lost : sides_[source].delivered, source, lost, out);
    }
    return out;
}

std::vector<event> traffic_decoder::discard(std::size_t source) {
    if (source >= sides_.size()) throw std::out_of_range("no such side of the line");
    std::vector<event> out;
    end_framing(sides_[source].delivered, source, false, out);
    return out;
}

void traffic_decoder::end_framing(framer &f, std::size_t source, bool lost, std::vector<event> &out) {
    if (f.escape && !f.in_packet) {
        // A lone DLE at the very end, outside a packet.
        if (f.stray.empty()) f.stray_us = f.escape_us;
        f.stray.push_back(DLE);
        f.escape = false;
    }
    flush_stray(f, source, lost, out);
    if (f.in_packet) {
        f.escape = false;
        out.push_back(close_packet(f, source, lost, event_kind::unfinished));
        out.back().at_end = true;
    }
}

void traffic_decoder::step(framer &f, std::size_t source, bool lost, std::int64_t time_us, std::uint8_t b,
                           std::vector<event> &out) {
    auto add_stray = [&](std::uint8_t byte) {
        if (f.stray.empty()) f.stray_us = time_us;
        f.stray.push_back(byte);
    };
    auto store = [&](std::uint8_t byte) {
        f.body.push_back(byte);
        if (f.body.size() >= DISCARDED_BODY_LENGTH) out.push_back(close_packet(f, source, lost, event_kind::overlong));
    };

    if (!f.escape) {
        if (b == DLE) {
            f.escape = true;
            // The time of the DLE, in case it opens a packet.
            f.escape_us = time_us;
            if (f.in_packet) f.wire.push_back(b);
        } else if (f.in_packet) {
            f.wire.push_back(b);
            store(b);
        } else {
            add_stray(b);
        }
        return;
    }

    f.escape = false;
    if (b == STX) {
        if (f.in_packet) {
            // The DLE of this delimiter was taken into the cut packet's wire.
            f.wire.pop_back();
            out.push_back(close_packet(f, source, lost, event_kind::unfinished));
        }
        flush_stray(f, source, lost, out);
        f.in_packet = true;
        f.start_us = f.escape_us;
        f.wire = {DLE, STX};
        f.body.clear();
        f.dropped_pairs = 0;
        return;
    }
    if (!f.in_packet) {
        // A DLE pair outside a packet, DLE ETX included, is stray like the
        // bytes around it.
        if (f.stray.empty()) f.stray_us = f.escape_us;
        f.stray.push_back(DLE);
        add_stray(b);
        return;
    }
    f.wire.push_back(b);
    if (b == ETX) {
        out.push_back(close_packet(f, source, lost, event_kind::frame));
    } else if (b == DLE) {
        store(DLE);
    } else {
        ++f.dropped_pairs;
    }
}

void traffic_decoder::flush_stray(framer &f, std::size_t source, bool lost, std::vector<event> &out) {
    if (f.stray.empty()) return;
    event e;
    e.kind = event_kind::stray;
    e.source = source;
    e.time_us = f.stray_us;
    e.lost = lost;
    e.wire = std::move(f.stray);
    f.stray.clear();
    out.push_back(std::move(e));
}

event traffic_decoder::close_packet(framer &f, std::size_t source, bool lost, event_kind kind) {
    event e;
    e.kind = kind;
    e.source = source;
    e.time_us = f.start_us;
    e.lost = lost;
    e.wire = std::move(f.wire);
    f.wire.clear();
    if (kind == event_kind::frame) {
        e.body = std::move(f.body);
        e.dropped_pairs = f.dropped_pairs;
        e.check = check_body(e.body);
        if (e.body.size() >= 2) {
            e.address = e.body[0];
            e.type = e.body[1] & 0x0F;
            e.sequence = e.body[1] >> 4;
        }
        if (e.body.size() >= BODY_OVERHEAD) e.payload.assign(e.body.begin() + 2, e.body.end() - 2);
        classify(e);
    }
    f.body.clear();
    f.dropped_pairs = 0;
    f.in_packet = false;
    return e;
}

namespace {

// True when two bodies of the same length differ in exactly one byte: what
// a damaged byte on the line (one or more of its bits flipped) leaves.
bool differ_in_one_byte(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b) {
    if (a.size() != b.size()) return false;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i] ? 1 : 0;
    return differing == 1;
}

}  // namespace

void traffic_decoder::classify(event &e) {
    exchange_model &m = model_;
    // Only a packet that passes its check means anything to a receiver; a
    // frame that fails it is kept only to recognise its copy.
    if (e.check != check_result::ok) {
        m.damaged_body = e.body;
        m.damaged_source = e.source;
        m.damaged_seen = true;
        return;
    }
    const auto address = static_cast<std::size_t>(e.address);
    if (e.type == TYPE_INIT || e.type == TYPE_DATA) {
        // A master sends the same bytes again. After a frame from its side
        // that failed its check, the packet that differs from that frame in
        // one byte is taken for the copy of what the line damaged; damage
        // to several bytes leaves the copy unmarked rather than guess.
        const bool copy_of_damaged =
            m.damaged_seen && m.damaged_source == e.source && differ_in_one_byte(e.body, m.damaged_body);
        e.marks.retransmission = (m.master_packet_seen && e.body == m.last_master_body) || copy_of_damaged;
        m.damaged_seen = false;
        m.last_master_body = e.body;
        m.master_packet_seen = true;
        if (e.lost) return;
        if (e.type == TYPE_INIT) {
            // The slave acknowledges with sequence number 0 and takes the
            // next data packet with sequence number 0 for a repeat.
            m.slave_sequence[address] = 0;
            m.pending_address = e.address;
            m.pending_sequence = 0;
            m.pending_repeat = false;
            return;
        }
        e.marks.repeat = e.sequence == m.slave_sequence[address];
        if (!e.marks.repeat) m.slave_sequence[address] = e.sequence;
        m.pending_address = e.address;
        m.pending_sequence = e.sequence;
        m.pending_repeat = e.marks.repeat;
        return;
    }
    if (e.type == TYPE_ACK || e.type == TYPE_RESPONSE) {
        e.marks.unmatched = e.address != m.pending_address || e.sequence != m.pending_sequence;
        e.marks.stored_answer = e.address == m.pending_address && m.pending_repeat;
    }
}

}  // namespace klov::monitor
