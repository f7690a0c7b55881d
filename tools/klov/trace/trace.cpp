#include "trace.hpp"

#include <utility>

#include "core/output.hpp"
#include "klov32.h"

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

std::vector<role_trace::decoded> role_trace::take() { return decode(source_()); }

std::vector<role_trace::decoded> role_trace::decode(const std::vector<port_tap::run> &runs) {
    std::vector<decoded> out;
    for (const port_tap::run &r : runs) {
        const std::size_t source = r.way == port_tap::direction::sent ? SENT : RECEIVED;
        for (event &e : decoder_.feed(r.time_us, source, r.bytes)) out.push_back({std::move(e), source == SENT});
    }
    return out;
}

std::vector<role_trace::decoded> role_trace::finish_decoding() {
    std::vector<decoded> out = take();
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

// ---- master ------------------------------------------------------------

void master_trace::begin(const std::string &phase, int exchange) {
    phase_ = phase;
    exchange_ = exchange;
    transmissions_ = 0;
}

void master_trace::add_frame(decoded d) {
    // Whether the slave took a packet for a repeat, and so answered from its
    // stored answer, depends on whether it received the packet before; the
    // master cannot know that (a packet lost on the way is sent again and
    // taken as new), so those marks of the monitor are left out here.
    d.e.marks.repeat = false;
    d.e.marks.stored_answer = false;
    std::string words = phase_ == "exchange" ? "exchange " + std::to_string(exchange_) : phase_;
    nlohmann::json fields = {{"phase", phase_}};
    if (phase_ == "exchange") fields["exchange"] = exchange_;
    // Every frame the master sends in a phase is its packet, sent again
    // each time no answer came in time.
    if (d.sent && d.e.kind == event_kind::frame) {
        ++transmissions_;
        const int retransmissions = transmissions_ - 1;
        words += retransmissions == 0 ? ", first transmission" : ", retransmission " + std::to_string(retransmissions);
        fields["retransmissions"] = retransmissions;
    }
    add(d.e, words, fields);
}

void master_trace::collect() {
    for (decoded &d : take()) add_frame(std::move(d));
}

void master_trace::show() {
    collect();
    print();
}

void master_trace::finish() {
    for (decoded &d : finish_decoding()) add_frame(std::move(d));
}

// ---- slave -------------------------------------------------------------

slave_trace::slave_trace(bool json, run_source source, int address)
    : role_trace(json, std::move(source)), address_(address) {}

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

bool slave_trace::take_into_queue(const std::vector<port_tap::run> &runs) {
    bool sent = false;
    std::vector<event> answers;
    for (decoded &d : decode(runs)) {
        if (d.sent) {
            answers.push_back(std::move(d.e));
            sent = true;
        } else {
            received_.push_back(std::move(d.e));
        }
    }
    pending_answers_ = std::move(answers);
    return sent;
}

void slave_trace::discard_queued() {
    // A transmission flushes the receive queue first: what the port held
    // behind the packet being answered never reaches the library, down to
    // the first bytes of a packet still arriving. The library's decoder is
    // between packets then (it stopped at the end of the one answered), so
    // what comes next is framed afresh.
    for (decoded &d : discard_received()) received_.push_back(std::move(d.e));
    for (const event &e : received_) {
        add_outcome(e, "discarded", "flushed before the answer", {{"reason", "flushed before the answer"}});
    }
    received_.clear();
}

void slave_trace::add_answers() {
    // The slave knows which packet each of its answers goes to: the one the
    // call acted on. The monitor's guesses from the traffic are replaced.
    for (event &e : pending_answers_) {
        if (e.kind == event_kind::frame && e.check == monitor::check_result::ok) {
            e.marks.stored_answer = answering_repeat_;
            e.marks.unmatched = e.address != answered_address_ || e.sequence != answered_sequence_;
        }
        add_outcome(std::move(e), {});
    }
    pending_answers_.clear();
}

void slave_trace::answering(const event &e, bool repeat) {
    answered_address_ = e.address;
    // An initialize is acknowledged with sequence number 0, whatever its own.
    answered_sequence_ = e.type == TYPE_INIT ? 0 : e.sequence;
    answering_repeat_ = repeat;
}

void slave_trace::after_get_data(std::int32_t result) { calls_.push_back({true, result, false, take_runs()}); }

void slave_trace::after_answer(bool transmitted) { calls_.push_back({false, 0, transmitted, take_runs()}); }

void slave_trace::settle() {
    for (const call &c : calls_) {
        if (c.get_data) {
            settle_get_data(c);
            continue;
        }
        take_into_queue(c.runs);
        if (c.transmitted) discard_queued();
        add_answers();
    }
    calls_.clear();
}

void slave_trace::settle_get_data(const call &c) {
    const std::int32_t result = c.result;
    const bool answered = take_into_queue(c.runs);
    // The call took the bytes up to the end of the first complete packet
    // and acted on that packet; what follows waits for the next call.
    while (!received_.empty()) {
        const event e = std::move(received_.front());
        received_.pop_front();
        if (e.kind == event_kind::overlong) {
            add_dropped(e, "size");
            continue;
        }
        if (e.kind != event_kind::frame) {
            add_outcome(e, {});
            continue;
        }
        // The order of the library's tests: the check, the address, then
        // the type and sequence number.
        if (result == 1) {
            answering(e, false);
            add_outcome(e, "new", "handed to the application");
        } else if (e.check != monitor::check_result::ok) {
            add_dropped(e, "check");
        } else if (e.address != address_) {
            add_dropped(e, "address");
        } else if (e.type == TYPE_INIT) {
            answering(e, false);
            add_outcome(e, "initialize", "acknowledged, sequence numbers start again");
        } else if (e.type == TYPE_DATA) {
            answering(e, true);
            add_outcome(e, "repeat", answered ? "answered from the stored answer" : "no stored answer to send",
                        {{"answered", answered}});
        } else {
            add_dropped(e, "type");
        }
        break;
    }
    if (answered) discard_queued();
    add_answers();
}

void slave_trace::finish() {
    settle();
    take_into_queue(take_runs());
    // Packets no call reached before the stop.
    for (const event &e : received_) add_outcome(e, {});
    received_.clear();
    add_answers();
    for (const decoded &d : finish_decoding()) add_outcome(d.e, {});
}

}  // namespace klov::tool
