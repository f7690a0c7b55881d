// The traces of the roles, `klov master -v` and `klov slave -v`: every frame
// the command's port sent and received, with its time in microseconds since
// the command started, decoded and marked as `klov monitor` shows frames on a
// line, and beside it what only the role knows. The master adds the phase of
// its run (the library's initialize, the reset, exchange N) and, for each
// frame it sends, how many times the packet went out before; the slave adds
// what became of each packet it received: new (handed to the application),
// a repeat answered from the stored answer, an initialize, or dropped and
// why.
//
// A trace is fed after each library call with the runs of bytes the port
// passed meanwhile (port_tap keeps them), and prints nothing until told to,
// so that a role can send its answer before it writes to stdout.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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
    // Decodes what the port passed since the last call, in the order it
    // passed.
    std::vector<decoded> take();
    // The runs the port passed since the last call, not yet decoded.
    std::vector<port_tap::run> take_runs() { return source_(); }
    // Decodes runs taken before, in the order they passed.
    std::vector<decoded> decode(const std::vector<port_tap::run> &runs);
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

    // Frames from now on belong to a phase: "initialize", "reset", or
    // "exchange" with its number. The packets sent are counted per phase.
    void begin(const std::string &phase, int exchange = 0);
    // Decodes what passed since the last call into lines.
    void collect();
    // collect(), then print().
    void show();
    // The end: lines for what is left and for packets left unfinished.
    void finish();

private:
    void add_frame(decoded d);

    std::string phase_;
    int exchange_ = 0;
    int transmissions_ = 0;
};

class slave_trace : public role_trace {
public:
    slave_trace(bool json, run_source source, int address);

    // After klov_get_data with its result: takes what the port passed
    // during the call. The packets are decoded later, when the lines are
    // taken or printed, so that the answer goes out first; the first
    // complete one, which the call acted on, gets its outcome then.
    void after_get_data(std::int32_t result);
    // After klov_send_response: takes its packet; when it transmitted, the
    // received bytes its flush discarded are shown as such.
    void after_answer(bool transmitted);
    // The end: lines for packets no call reached and for packets left
    // unfinished.
    void finish();

private:
    // One library call: what the port passed during it, and its result.
    struct call {
        bool get_data = false;     // klov_get_data, or else klov_send_response
        std::int32_t result = 0;   // of klov_get_data
        bool transmitted = false;  // klov_send_response sent its packet
        std::vector<port_tap::run> runs;
    };

    void settle() override;
    void settle_get_data(const call &c);
    // The runs of a call decoded: each received event is queued until a
    // call of klov_get_data reaches it, each sent one kept for
    // add_answers. True when something was sent.
    bool take_into_queue(const std::vector<port_tap::run> &runs);
    void discard_queued();
    void add_answers();
    // A line for an event; for a received packet, what became of it: the
    // outcome ("new", "repeat", ...) and its detail in words, and the
    // outcome's JSON fields.
    void add_outcome(monitor::event e, const std::string &outcome, const std::string &detail = {},
                     nlohmann::json fields = nlohmann::json::object());
    void add_dropped(const monitor::event &e, const std::string &reason);
    // Notes the packet that the answers sent next go to.
    void answering(const monitor::event &e, bool repeat);

    int address_;
    std::vector<call> calls_;
    std::deque<monitor::event> received_;
    std::vector<monitor::event> pending_answers_;
    int answered_address_ = -1;
    int answered_sequence_ = -1;
    bool answering_repeat_ = false;
};

}  // namespace klov::tool
