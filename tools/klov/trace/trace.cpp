#include "trace.hpp"

#include <utility>

#include "codec/constants.hpp"
#include "core/output.hpp"
#include "klov32.h"
#include "rules/rules.hpp"

namespace klov::tool {

namespace {

using monitor::event;
using monitor::event_kind;

// Sources of the decoder: tty32's directions.
constexpr std::size_t RECEIVED = 0;
constexpr std::size_t SENT = 1;

}  // namespace

role_trace::role_trace(bool json, run_source source)
    : json_(json), source_(std::move(source)), decoder_(2), names_{"rx", "tx"} {}

std::vector<role_trace::decoded> role_trace::decode(const port_tap::run &r) {
    std::vector<decoded> out;
    if (r.event) return out;
    const std::size_t source = r.way == port_tap::direction::sent ? SENT : RECEIVED;
    for (event &e : decoder_.feed(r.time_us, source, r.bytes)) out.push_back({std::move(e), source == SENT});
    return out;
}

std::vector<role_trace::decoded> role_trace::finish_decoding() {
    std::vector<decoded> out;
    for (event &e : decoder_.finish()) {
        const bool sent = e.source == SENT;
        out.push_back({std::move(e), sent});
    }
    return out;
}

std::vector<role_trace::decoded> role_trace::discard_received() {
    std::vector<decoded> out;
    for (event &e : decoder_.discard(RECEIVED)) out.push_back({std::move(e), false});
    return out;
}

void role_trace::add(const event &e, const std::string &words, const nlohmann::json &fields) {
    if (json_) {
        nlohmann::json object = monitor::json_object(e, names_, time_);
        object.update(fields);
        lines_.emplace_back(std::move(object));
        return;
    }
    std::string line = monitor::text_line(e, names_, false, time_);
    if (!words.empty()) line += "  " + words;
    lines_.emplace_back(std::move(line));
}

std::vector<trace_line> role_trace::take_lines() {
    settle();
    std::vector<trace_line> taken = std::move(lines_);
    lines_.clear();
    return taken;
}

void role_trace::print() {
    const std::vector<trace_line> lines = take_lines();
    if (muted_) return;
    for (const trace_line &line : lines) {
        if (const auto *text = std::get_if<std::string>(&line)) {
            say(*text);
        } else {
            say_json(std::get<nlohmann::json>(line));
        }
    }
}

std::string drop_word(std::int32_t reason) {
    switch (reason) {
    case KLOV_ERR_CHECK:
        return "check";
    case KLOV_ERR_ADDRESS:
        return "address";
    case KLOV_ERR_SIZE:
        return "size";
    case KLOV_ERR_TYPE:
        return "type";
    case KLOV_ERR_SEQUENCE:
        return "sequence";
    default:
        return klov_error_text(reason);
    }
}

// ---- master ------------------------------------------------------------

void master_trace::begin(const std::string &phase, int exchange) {
    phase_ = phase;
    exchange_ = exchange;
}

void master_trace::add_frame(decoded d, std::optional<int> retransmissions) {
    // Whether the slave took a packet for a repeat, and so answered from its
    // stored answer, depends on whether it received the packet before; the
    // master cannot know that (a packet lost on the way is sent again and
    // taken as new), so those marks of the monitor are left out here.
    d.e.marks.repeat = false;
    d.e.marks.stored_answer = false;
    std::string words = phase_ == "exchange" ? "exchange " + std::to_string(exchange_) : phase_;
    nlohmann::json fields = {{"phase", phase_}};
    if (phase_ == "exchange") fields["exchange"] = exchange_;
    if (retransmissions) {
        words +=
            *retransmissions == 0 ? ", first transmission" : ", retransmission " + std::to_string(*retransmissions);
        fields["retransmissions"] = *retransmissions;
    }
    add(d.e, words, fields);
}

void master_trace::add_unsent() {
    while (!written_.empty()) {
        add_frame(std::move(written_.front()));
        written_.pop_front();
    }
}

void master_trace::take_items(const std::vector<port_tap::run> &items) {
    for (const port_tap::run &r : items) {
        if (r.event) {
            // The library's count of the packet's transmissions before this
            // one, for the frame its write showed.
            if (r.event->kind == KLOV_EVENT_SENT && !written_.empty()) {
                add_frame(std::move(written_.front()), r.event->attempt);
                written_.pop_front();
            }
            continue;
        }
        for (decoded &d : decode(r)) {
            if (d.sent && d.e.kind == event_kind::frame) {
                written_.push_back(std::move(d));
                continue;
            }
            add_unsent();
            add_frame(std::move(d));
        }
    }
}

void master_trace::collect() { take_items(take_runs()); }

void master_trace::show() {
    collect();
    print();
}

void master_trace::finish() {
    collect();
    for (decoded &d : finish_decoding()) {
        add_unsent();
        add_frame(std::move(d));
    }
    add_unsent();
}

// ---- slave -------------------------------------------------------------

slave_trace::slave_trace(bool json, run_source source) : role_trace(json, std::move(source)) {}

void slave_trace::add_outcome(event e, const std::string &outcome, const std::string &detail, nlohmann::json fields) {
    if (!e.lost && e.source == RECEIVED) {
        // What the slave did with a packet is known here; the monitor's
        // guess from the traffic (which does not know the slave's address)
        // is left out.
        e.marks.repeat = false;
    }
    if (!outcome.empty()) fields["outcome"] = outcome;
    std::string words;
    if (!outcome.empty()) words = "-> " + outcome + (detail.empty() ? "" : ": " + detail);
    add(e, words, fields);
}

void slave_trace::add_dropped(const event &e, const std::string &reason) {
    add_outcome(e, "dropped", reason, {{"reason", reason}});
}

void slave_trace::add_ahead_of_packet() {
    while (!received_.empty() && received_.front().kind != event_kind::frame) {
        const event e = std::move(received_.front());
        received_.pop_front();
        // The receiver drops a body at its 258th byte; the wire reader's
        // verdict gives the line (the library's own word is passed over in
        // decided()), also for a body the library has not reached yet.
        if (e.kind == event_kind::overlong) {
            add_dropped(e, "size");
        } else {
            add_outcome(e, {});
        }
    }
}

void slave_trace::settle_repeat(bool answered) {
    if (!repeat_) return;
    add_outcome(std::move(*repeat_), "repeat",
                answered ? "answered from the stored answer" : "no stored answer to send", {{"answered", answered}});
    repeat_.reset();
}

void slave_trace::decided(const decision &d) {
    // The frame the library's decoder dropped as a transmission flushed the
    // queue is still unfinished here; the transmission's line shows it.
    if (d.kind == KLOV_EVENT_SENT || (d.kind == KLOV_EVENT_DROPPED && d.reason == KLOV_ERR_FLUSHED)) return;
    // A body dropped at the limit (no complete frame holds that many bytes)
    // is the wire reader's overlong outcome, shown ahead of the next packet.
    if (d.kind == KLOV_EVENT_DROPPED && d.reason == KLOV_ERR_SIZE && d.frame_length >= codec::MAX_SENT_BODY) return;
    settle_repeat(false);
    add_ahead_of_packet();
    if (received_.empty()) return;
    const event e = std::move(received_.front());
    received_.pop_front();
    switch (d.kind) {
    case KLOV_EVENT_NEW:
        answering(e, false);
        add_outcome(e, "new", "handed to the application");
        break;
    case KLOV_EVENT_INIT:
        answering(e, false);
        add_outcome(e, "initialize", "acknowledged, sequence numbers start again");
        break;
    case KLOV_EVENT_REPEAT:
        answering(e, true);
        repeat_ = e;
        break;
    default:
        add_dropped(e, drop_word(d.reason));
        break;
    }
}

void slave_trace::discard_queued() {
    // What the port held behind the packet being answered never reaches the
    // library, down to the first bytes of a packet still arriving. The
    // library's decoder is between packets then (it stopped at the end of
    // the one answered), so what comes next is framed afresh.
    for (decoded &d : discard_received()) received_.push_back(std::move(d.e));
    for (const event &e : received_) {
        add_outcome(e, "discarded", "flushed before the answer", {{"reason", "flushed before the answer"}});
    }
    received_.clear();
}

void slave_trace::add_answer(event e) {
    // The slave knows which packet each of its answers goes to: the one the
    // library acted on. The monitor's guesses from the traffic are replaced.
    if (e.kind == event_kind::frame && e.check == monitor::check_result::ok) {
        e.marks.stored_answer = answering_repeat_;
        const rules::body_fields fields = rules::read_body(e.body.data(), static_cast<std::int32_t>(e.body.size()));
        e.marks.unmatched = !rules::accept_answer(answered_, fields, KLOV_RECEIVE_PAYLOAD_MAX).accepted;
    }
    add_outcome(std::move(e), {});
}

void slave_trace::answering(const event &e, bool repeat) {
    // What the master that sent it waits for (an initialize is acknowledged
    // under sequence number 0, whatever its own).
    answered_ = rules::waiting_for(rules::read_body(e.body.data(), static_cast<std::int32_t>(e.body.size())));
    answering_repeat_ = repeat;
}

void slave_trace::after_call() { calls_.push_back(take_runs()); }

void slave_trace::take_call(const std::vector<port_tap::run> &items) {
    for (const port_tap::run &r : items) {
        if (r.event) {
            decided(*r.event);
            continue;
        }
        if (r.way == port_tap::direction::sent) {
            // An answer: the stored one for a repeat, and the receive queue
            // flushed before it.
            settle_repeat(true);
            discard_queued();
            for (decoded &d : decode(r)) add_answer(std::move(d.e));
            continue;
        }
        for (decoded &d : decode(r)) received_.push_back(std::move(d.e));
    }
    // A repeat answers within the call that read it, or not at all.
    settle_repeat(false);
    // What lies before the next packet the library read in this call: it
    // stops only at the end of a packet.
    add_ahead_of_packet();
}

void slave_trace::settle() {
    for (const std::vector<port_tap::run> &c : calls_) take_call(c);
    calls_.clear();
}

void slave_trace::finish() {
    settle();
    take_call(take_runs());
    // Packets no call reached before the stop.
    for (const event &e : received_) add_outcome(e, {});
    received_.clear();
    for (const decoded &d : finish_decoding()) add_outcome(d.e, {});
}

}  // namespace klov::tool
