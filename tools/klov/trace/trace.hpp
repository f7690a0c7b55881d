// The traces of the roles, `klov master -v` and `klov slave -v`: every frame
// the command's port sent and received, with its time in microseconds since
// the command started, decoded and marked as `klov monitor` shows frames on a
// line, and beside it what only the role knows. The master adds the phase of
// its run (the initialize, the reset, exchange N) and, for each frame it
// sends, how many times the packet went out before; the slave adds what
// became of each packet it received: new (handed to the application), a
// repeat answered from the stored answer, an initialize, or dropped and why.
// What the role adds is what the library said it did (its events), not a
// guess from the bytes.
//
// A trace is fed after each library call with the runs of bytes the port
// passed meanwhile and the library's events, in the order they happened
// (port_tap keeps them), and prints nothing until told to, so that a role
// can send its answer before it writes to stdout.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "format.hpp"
#include "port_tap.hpp"
#include "traffic.hpp"

namespace klov::tool {

// Where a trace gets the runs of bytes passed since it last asked, oldest
// first: a port_tap's take.
using run_source = std::function<std::vector<port_tap::run>()>;

// One line of a trace: text, or a JSON object.
using trace_line = std::variant<std::string, nlohmann::json>;

// What both traces share: the source of runs, the decoder of the port's two
// directions ("rx" and "tx", seen from the command) and the lines waiting to
// be printed.
class role_trace {
public:
    role_trace(bool json, run_source source);

    virtual ~role_trace() = default;
    role_trace(const role_trace &) = delete;
    role_trace &operator=(const role_trace &) = delete;

    // The lines made so far, which are then no longer waiting.
    std::vector<trace_line> take_lines();
    // Prints the lines made so far to stdout.
    void print();
    // From now on print() drops the lines: the trace only feeds a capture
    // (--pcap without -v).
    void mute() { muted_ = true; }
    // Wall-clock times (--time wall) from the tap's start on.
    void set_time(const monitor::time_style &time) { time_ = time; }

protected:
    struct decoded {
        monitor::event e;
        bool sent = false;
    };
    using decision = port_tap::decision;
    // The runs the port passed since the last call, not yet decoded.
    std::vector<port_tap::run> take_runs() { return source_(); }
    // Decodes one run of bytes (a library event has none).
    std::vector<decoded> decode(const port_tap::run &r);
    // Makes the lines of what was noted but not yet decoded; take_lines
    // calls it first.
    virtual void settle() {}
    // The end: packets left unfinished.
    std::vector<decoded> finish_decoding();
    // A flush of the receive queue while the library was between packets:
    // the packet being received is cut off, and framing starts afresh.
    std::vector<decoded> discard_received();
    // Adds a line for an event with the role's words (text) and fields
    // (JSON) beside the monitor's.
    void add(const monitor::event &e, const std::string &words, const nlohmann::json &fields);

private:
    bool json_;
    run_source source_;
    monitor::traffic_decoder decoder_;
    monitor::side_names names_;
    std::vector<trace_line> lines_;
    bool muted_ = false;
    monitor::time_style time_;
};

class master_trace : public role_trace {
public:
    using role_trace::role_trace;

    // Frames from now on belong to a phase: "initialize", "reset", "scan",
    // or "exchange" with its number.
    void begin(const std::string &phase, int exchange = 0);
    // Decodes what passed since the last call into lines.
    void collect();
    // collect(), then print().
    void show();
    // The end: lines for what is left and for packets left unfinished.
    void finish();

private:
    // A frame written waits for the library's KLOV_EVENT_SENT, which comes
    // just after the write and gives its retransmission count.
    void add_frame(decoded d, std::optional<int> retransmissions = std::nullopt);
    void take_items(const std::vector<port_tap::run> &items);
    void add_unsent();

    std::string phase_;
    int exchange_ = 0;
    std::deque<decoded> written_;
};

class slave_trace : public role_trace {
public:
    slave_trace(bool json, run_source source);

    // After each library call (klov_line_get_data, klov_line_send_response):
    // takes what the port passed and what the library decided during the
    // call. The packets are decoded later, when the lines are taken or
    // printed, so that the answer goes out first.
    void after_call();
    // The end: lines for packets no call reached and for packets left
    // unfinished.
    void finish();

private:
    void settle() override;
    void take_call(const std::vector<port_tap::run> &items);
    // What the library decided about the next packet it read.
    void decided(const decision &d);
    // A transmission flushes the receive queue first: the packets read from
    // the device but not yet by the library are discarded.
    void discard_queued();
    void add_answer(monitor::event e);
    // A line for an event; for a received packet, what became of it: the
    // outcome ("new", "repeat", ...) and its detail in words, and the
    // outcome's JSON fields.
    void add_outcome(monitor::event e, const std::string &outcome, const std::string &detail = {},
                     nlohmann::json fields = nlohmann::json::object());
    void add_dropped(const monitor::event &e, const std::string &reason);
    // The lines of the received items ahead of the next packet.
    void add_ahead_of_packet();
    // A repeat's line waits for what follows: the stored answer sent, or
    // nothing to send.
    void settle_repeat(bool answered);
    // Notes the packet that the answers sent next go to.
    void answering(const monitor::event &e, bool repeat);

    std::vector<std::vector<port_tap::run>> calls_;
    std::deque<monitor::event> received_;
    std::optional<monitor::event> repeat_;
    // What the master waits for after the packet the slave last acted on.
    rules::master_view answered_{-1, -1, false};
    bool answering_repeat_ = false;
};

// The word a trace shows for the reason of a drop (KLOV_ERR_*): "check",
// "address", "size", "type", "sequence", or the library's text.
std::string drop_word(std::int32_t reason);

}  // namespace klov::tool
