#include "traffic.hpp"

#include <stdexcept>
#include <utility>

namespace klov::monitor {

traffic_decoder::exchange_model::exchange_model() {
    for (std::size_t address = 0; address < slaves.size(); ++address) {
        slaves[address] = {static_cast<std::int32_t>(address), 0};
    }
}

traffic_decoder::traffic_decoder(std::size_t sources) {
    if (sources == 0 || sources > MAX_SOURCES) throw std::invalid_argument("a line has 1 to 64 sides");
    sides_.resize(sources);
}

std::vector<event> traffic_decoder::feed(std::int64_t time_us, std::size_t source, std::span<const std::uint8_t> bytes,
                                         bool lost) {
    if (source >= sides_.size()) throw std::out_of_range("no such side of the line");
    std::vector<event> out;
    read(lost ? sides_[source].lost : sides_[source].delivered, source, lost, time_us, bytes, out);
    return out;
}

std::vector<event> traffic_decoder::finish() {
    std::vector<event> out;
    for (std::size_t source = 0; source < sides_.size(); ++source) {
        finish(sides_[source].delivered, source, false, out);
        finish(sides_[source].lost, source, true, out);
    }
    return out;
}

std::vector<event> traffic_decoder::discard(std::size_t source) {
    if (source >= sides_.size()) throw std::out_of_range("no such side of the line");
    std::vector<event> out;
    finish(sides_[source].delivered, source, false, out);
    return out;
}

void traffic_decoder::read(wire::reader &r, std::size_t source, bool lost, std::int64_t time_us,
                           std::span<const std::uint8_t> bytes, std::vector<event> &out) {
    wire::outcome o;
    while (r.read(bytes, time_us, o)) out.push_back(event_of(o, source, lost));
    // Stray bytes are shown at the end of the run that holds them, so that a
    // live watch shows them at once.
    if (r.flush_stray(o)) out.push_back(event_of(o, source, lost));
}

void traffic_decoder::finish(wire::reader &r, std::size_t source, bool lost, std::vector<event> &out) {
    wire::outcome o;
    while (r.finish(o)) out.push_back(event_of(o, source, lost));
}

event traffic_decoder::event_of(const wire::outcome &o, std::size_t source, bool lost) {
    event e;
    static_cast<tool::capture_item &>(e) = tool::item_of(o, lost);
    e.source = source;
    e.time_us = o.tag;
    if (o.kind == event_kind::frame) classify(e);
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
    const rules::body_fields fields = rules::read_body(e.body.data(), static_cast<std::int32_t>(e.body.size()));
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
        // What the slave at that address does with it, by its own rule; a
        // receiver takes any payload that crosses the line.
        rules::slave_view &slave = m.slaves[static_cast<std::size_t>(e.address)];
        const rules::slave_take take =
            rules::take_body(slave, fields, KLOV_RECEIVE_PAYLOAD_MAX, rules::responses::not_data);
        slave.last_sequence = take.last_sequence;
        e.marks.repeat = take.kind == KLOV_EVENT_REPEAT;
        m.pending = rules::waiting_for(fields);
        m.pending_repeat = e.marks.repeat;
        return;
    }
    if (e.type == TYPE_ACK || e.type == TYPE_RESPONSE) {
        e.marks.unmatched = !rules::accept_answer(m.pending, fields, KLOV_RECEIVE_PAYLOAD_MAX).accepted;
        e.marks.stored_answer = e.address == m.pending.address && m.pending_repeat;
    }
}

}  // namespace klov::monitor
