// Watching a line: turns the runs of bytes that each side of a serial line
// wrote into one event per packet, stray run or framing error, and says
// what each packet means in the exchange (a new data packet, a
// retransmission, a repeat that the slave answers from its stored answer).
//
// Framing is the wire reader's (src/wire), which follows a receiver on the
// line byte for byte with the library's own byte step and body check. Unlike
// a receiver, the monitor reports every byte it does not deliver in a
// packet: bytes outside a packet, a packet cut off by the next DLE STX, a
// discarded overlong body and a dropped DLE pair are each shown.
//
// Every side has its own framing state, so the two directions of a line
// can interleave in any way. A run may be marked lost: bytes that the line
// dropped on the way, which the far end never received. Lost runs are
// framed apart from the delivered ones and never change what the far end
// is taken to know.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "klov32.h"
#include "packet_dump.hpp"
#include "rules/rules.hpp"
#include "wire/reader.hpp"

namespace klov::monitor {

// The kinds of event and the receiver's verdicts are the wire reader's, with
// its names (wire::kind_name, wire::check_name).
using event_kind = wire::outcome_kind;
using check_result = codec::body_verdict;

// What a packet that passed its check means in the exchange, as far as the
// traffic seen so far tells.
struct frame_marks {
    // A data packet that the slave at its address takes for a repeat (the
    // library's rule, on a slave record of the monitor's per address), so
    // that it answers from its stored answer and does not hand its payload
    // over again. Before any packet for an address is seen, the slave is
    // taken to have accepted sequence number 0, as a freshly started slave
    // has; an initialize sets it to 0 again.
    bool repeat = false;
    // The same body as the master's previous packet, lost or delivered: the
    // master sent it again because no answer came.
    bool retransmission = false;
    // A slave's answer that follows a repeat: the stored answer sent again.
    bool stored_answer = false;
    // An answer that the master, waiting for the answer to its last packet,
    // does not take (the library's rule): another address or sequence
    // number, or data in answer to an initialize.
    bool unmatched = false;
};

// A finding of the watch: the tool's description of a decoded frame, with
// the side that wrote it, when, and what the frame means in the exchange.
// Offsets (capture_item::offset) count the bytes of its side, delivered and
// lost apart.
struct event : tool::capture_item {
    // The side that wrote the bytes.
    std::size_t source = 0;
    // When the run holding the event's first byte was seen, in microseconds
    // since the start of the watch.
    std::int64_t time_us = 0;
    frame_marks marks;
};

class traffic_decoder {
public:
    // The most sides a line may have (a bus has more than two).
    static constexpr std::size_t MAX_SOURCES = 64;

    explicit traffic_decoder(std::size_t sources = 2);

    std::size_t sources() const { return sides_.size(); }

    // One run of bytes from one side, seen at time_us. Returns the events
    // that the run completes, in the order of their last bytes. Stray bytes
    // are reported at the end of the run that holds them, so that a live
    // watch shows them at once. A source beyond sources() is an error
    // (std::out_of_range).
    std::vector<event> feed(std::int64_t time_us, std::size_t source, std::span<const std::uint8_t> bytes,
                            bool lost = false);

    // The end of the watch: packets still being collected are reported as
    // unfinished, cut off by the end.
    std::vector<event> finish();

    // The receiver at the far end of a side threw away what it held (a
    // flush of its receive queue) while it was between packets: the side's
    // delivered bytes start afresh. A packet still being collected from it
    // is reported unfinished, cut off by the end, with any stray bytes
    // before it; the next bytes are framed from scratch. A source beyond
    // sources() is an error (std::out_of_range).
    std::vector<event> discard(std::size_t source);

private:
    // A side's delivered bytes and its lost bytes are framed apart.
    struct side {
        wire::reader delivered;
        wire::reader lost;
    };
    // What the two ends are taken to know, from the packets seen: a slave
    // record for every address, which the slave's own rule
    // (rules::take_body) moves on, and what the master waits for
    // (rules::waiting_for), which the master's rule (rules::accept_answer)
    // compares answers with.
    struct exchange_model {
        exchange_model();
        std::array<rules::slave_view, 256> slaves;
        std::vector<std::uint8_t> last_master_body;
        bool master_packet_seen = false;
        // The last frame that failed its check since the last master packet,
        // and the side it came from.
        std::vector<std::uint8_t> damaged_body;
        std::size_t damaged_source = 0;
        bool damaged_seen = false;
        // No address matches until a master packet is seen.
        rules::master_view pending{-1, -1, false};
        bool pending_repeat = false;
    };

    // The events of what a reader completes from bytes, then its stray bytes.
    void read(wire::reader &r, std::size_t source, bool lost, std::int64_t time_us, std::span<const std::uint8_t> bytes,
              std::vector<event> &out);
    // The end of a reader's input.
    void finish(wire::reader &r, std::size_t source, bool lost, std::vector<event> &out);
    event event_of(const wire::outcome &o, std::size_t source, bool lost);
    void classify(event &e);

    std::vector<side> sides_;
    exchange_model model_;
};

}  // namespace klov::monitor
