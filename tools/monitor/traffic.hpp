// Watching a line: turns the runs of bytes that each side of a serial line
// wrote into one event per packet, stray run or framing error, and says
// what each packet means in the exchange (a new data packet, a
// retransmission, a repeat that the slave answers from its stored answer).
//
// Framing follows a receiver on the line byte for byte: DLE STX starts a
// body (dropping one being collected), DLE ETX ends it, DLE DLE is one DLE,
// a DLE followed by any other byte drops both, and a body is discarded the
// moment its 258th byte is stored. Unlike a receiver, the monitor reports
// every byte it does not deliver in a packet: bytes outside a packet, a
// packet cut off by the next DLE STX, a discarded overlong body and a
// dropped DLE pair are each shown.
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

namespace klov::monitor {

inline constexpr std::uint8_t DLE = 0x10;
inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t ETX = 0x03;
// Address byte and control byte in front, C0 and C1 behind.
inline constexpr std::size_t BODY_OVERHEAD = 4;
// A receiver drops a body the moment it has stored this many bytes: one
// more than the longest body it delivers.
inline constexpr std::size_t DISCARDED_BODY_LENGTH = KLOV_RECEIVE_PAYLOAD_MAX + BODY_OVERHEAD + 1;

enum class event_kind {
    frame,       // a complete packet, DLE STX to DLE ETX
    stray,       // bytes outside any packet
    unfinished,  // a packet cut off by the next DLE STX or by the end of the input
    overlong,    // a body that grew past 257 bytes, which a receiver discards
};

// The receiver's test of a body. A body passes when it has at least 4
// bytes, the sum of its bytes is a multiple of 255 and the Fletcher second
// sum over all of them (the running sums of the first added up) is a
// multiple of 255 as well.
enum class check_result {
    ok,
    short_body,      // fewer than 4 bytes: no room for address, control byte and check bytes
    bad_sum,         // the byte sum is not a multiple of 255
    bad_second_sum,  // the byte sum is, the second sum is not: bytes reordered or C1 wrong
};

check_result check_body(std::span<const std::uint8_t> body);

// What a packet that passed its check means in the exchange, as far as the
// traffic seen so far tells.
struct frame_marks {
    // A data packet whose sequence number is the one the slave last accepted
    // from its address, so that the slave answers it from its stored answer
    // and does not hand its payload over again. Before any packet for an
    // address is seen, the slave is taken to have accepted sequence number 0,
    // as a freshly started slave has; an initialize sets it to 0 again.
    bool repeat = false;
    // The same body as the master's previous packet, lost or delivered: the
    // master sent it again because no answer came.
    bool retransmission = false;
    // A slave's answer that follows a repeat: the stored answer sent again.
    bool stored_answer = false;
    // An answer whose address or sequence number is not that of the
    // master's last packet; the master does not take it.
    bool unmatched = false;
};

struct event {
    event_kind kind = event_kind::frame;
    // The side that wrote the bytes.
    std::size_t source = 0;
    // When the run holding the event's first byte was seen, in microseconds
    // since the start of the watch.
    std::int64_t time_us = 0;
    // Bytes the line dropped: the far end never got them.
    bool lost = false;
    // The bytes as they were on the wire: for a frame, DLE STX to DLE ETX;
    // for an unfinished or overlong packet, from its DLE STX on; for stray
    // bytes, those bytes.
    std::vector<std::uint8_t> wire;

    // Frames only: the body with the doubled DLE bytes made single again,
    // and what it says. A body shorter than 2 bytes has no address and
    // control byte; address, type and sequence are -1 then. The payload is
    // the bytes between the control byte and the check bytes.
    std::vector<std::uint8_t> body;
    int address = -1;
    int type = -1;
    int sequence = -1;
    std::vector<std::uint8_t> payload;
    check_result check = check_result::ok;
    // DLE pairs inside the frame that are neither a doubled DLE nor a
    // delimiter; a receiver drops both of their bytes.
    std::size_t dropped_pairs = 0;
    frame_marks marks;

    // Unfinished packets only: true when the end of the input cut it off,
    // false when the next DLE STX did.
    bool at_end = false;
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
    // One framing state: a side's delivered bytes, or its lost bytes.
    struct framer {
        bool escape = false;
        bool in_packet = false;
        std::int64_t escape_us = 0;  // when the pending DLE was seen
        std::int64_t start_us = 0;   // when the packet's DLE STX was seen
        std::vector<std::uint8_t> wire;
        std::vector<std::uint8_t> body;
        std::size_t dropped_pairs = 0;
        std::vector<std::uint8_t> stray;
        std::int64_t stray_us = 0;
    };
    struct side {
        framer delivered;
        framer lost;
    };
    // What the two ends are taken to know, from the packets seen.
    struct exchange_model {
        std::array<int, 256> slave_sequence{};
        std::vector<std::uint8_t> last_master_body;
        bool master_packet_seen = false;
        // The last frame that failed its check since the last master packet,
        // and the side it came from.
        std::vector<std::uint8_t> damaged_body;
        std::size_t damaged_source = 0;
        bool damaged_seen = false;
        int pending_address = -1;
        int pending_sequence = -1;
        bool pending_repeat = false;
    };

    void step(framer &f, std::size_t source, bool lost, std::int64_t time_us, std::uint8_t b, std::vector<event> &out);
    void flush_stray(framer &f, std::size_t source, bool lost, std::vector<event> &out);
    void end_framing(framer &f, std::size_t source, bool lost, std::vector<event> &out);
    event close_packet(framer &f, std::size_t source, bool lost, event_kind kind);
    void classify(event &e);

    std::vector<side> sides_;
    exchange_model model_;
};

}  // namespace klov::monitor
