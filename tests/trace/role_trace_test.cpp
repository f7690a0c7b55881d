// What the traces of the roles make of what a port passed and what the
// library decided: the slave's outcome for each packet (the one a call acted
// on, the ones behind it that wait for the next call or that an answer's
// flush discarded), and the master's phases and retransmission counts. A
// real line of the library runs on a port in memory, tapped as tty32 taps a
// device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "klov32.h"
#include "trace/trace.hpp"

namespace klov::tool {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes packet(int address, int type, int sequence, const std::string &payload = "") {
    bytes out(KLOV_PACKET_MAX);
    const std::int32_t length =
        klov_make_packet(address, type, sequence, reinterpret_cast<const std::uint8_t *>(payload.data()),
                         static_cast<std::int32_t>(payload.size()), out.data(), static_cast<std::int32_t>(out.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

bytes joined(std::vector<bytes> parts) {
    bytes out;
    for (const bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A port in memory under a line of the library, with a tap that sees what
// the port passes and what the line decides, in order. Bytes that arrive
// are shown as one run at once, as tty32 shows what one read took from the
// device; a flush of the receive queue drops what the line has not read.
class memory_port {
public:
    memory_port() : tap_(port_tap::clock::now()) {
        line_ = klov_line_new_custom(&OPS, this);
        tap_.observe_line(line_);
    }
    ~memory_port() { klov_line_free(line_); }
    memory_port(const memory_port &) = delete;
    memory_port &operator=(const memory_port &) = delete;

    klov_line *line() const { return line_; }
    run_source source() {
        return [this] { return tap_.take(); };
    }
    void arrive(const bytes &b) {
        tap_.note_run(port_tap::direction::received, b);
        incoming_.insert(incoming_.end(), b.begin(), b.end());
    }

private:
    static memory_port &of(void *io) { return *static_cast<memory_port *>(io); }
    static std::int32_t KLOV32_CALL available(void *io) { return static_cast<std::int32_t>(of(io).incoming_.size()); }
    static std::int32_t KLOV32_CALL read_byte(void *io, std::int32_t *cell) {
        memory_port &p = of(io);
        if (p.incoming_.empty()) return 0;
        *cell = p.incoming_.front();
        p.incoming_.pop_front();
        return 1;
    }
    static std::int32_t KLOV32_CALL write(void *io, const std::uint8_t *data, std::int32_t count) {
        of(io).tap_.note_run(port_tap::direction::sent, std::span(data, static_cast<std::size_t>(count)));
        return count;
    }
    static std::int32_t KLOV32_CALL flush(void *io, std::int32_t queue) {
        if (queue == 1) of(io).incoming_.clear();
        return 0;
    }
    static std::int32_t KLOV32_CALL wait(void *io, std::int32_t timeout_ms) {
        if (of(io).incoming_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return available(io);
    }
    static constexpr klov_port_ops OPS = {available, read_byte, write, flush, wait};

    port_tap tap_;
    klov_line *line_ = nullptr;
    std::deque<std::uint8_t> incoming_;
};

std::vector<nlohmann::json> objects(role_trace &trace) {
    std::vector<nlohmann::json> out;
    for (const trace_line &line : trace.take_lines()) out.push_back(std::get<nlohmann::json>(line));
    return out;
}

// direction, type, outcome ("" for none), reason ("" for none) of each line.
std::vector<std::string> summary(const std::vector<nlohmann::json> &lines) {
    std::vector<std::string> out;
    for (const nlohmann::json &o : lines) {
        std::string s = o.value("direction", "?") + " " + o.value("type", o.value("kind", "?"));
        if (o.contains("outcome")) s += " -> " + o["outcome"].get<std::string>();
        if (o.contains("reason")) s += ": " + o["reason"].get<std::string>();
        out.push_back(s);
    }
    return out;
}

constexpr int SLAVE = 1;

// The slave's calls as klov slave makes them, each followed by the trace's
// take of what the call did.
struct slave_rig {
    memory_port port;
    slave_trace trace;
    bytes buffer = bytes(KLOV_PACKET_MAX);

    explicit slave_rig(bool json = true) : trace(json, port.source()) {
        klov_line_slave_initialize(port.line(), SLAVE);
    }
    std::int32_t get_data() {
        std::int32_t length = 0;
        const std::int32_t got =
            klov_line_get_data(port.line(), buffer.data(), &length, static_cast<std::int32_t>(buffer.size()));
        trace.after_call();
        return got;
    }
    bool answer(const std::string &text) {
        const bool sent = klov_line_send_response(port.line(), reinterpret_cast<const std::uint8_t *>(text.data()),
                                                  static_cast<std::int32_t>(text.size())) != 0;
        trace.after_call();
        return sent;
    }
};

TEST(SlaveTrace, ACallActsOnTheFirstPacketOnlyAndTheNextCallOnTheOneBehindIt) {
    slave_rig rig;
    // One read takes a packet for another slave and a new one for this one.
    rig.port.arrive(joined({packet(2, TYPE_DATA, 1, "x"), packet(SLAVE, TYPE_DATA, 1, "abc")}));
    EXPECT_EQ(rig.get_data(), 0);
    EXPECT_EQ(summary(objects(rig.trace)), std::vector<std::string>{"rx data -> dropped: address"});
    EXPECT_EQ(rig.get_data(), 1);
    const std::vector<nlohmann::json> lines = objects(rig.trace);
    EXPECT_EQ(summary(lines), std::vector<std::string>{"rx data -> new"});
    EXPECT_EQ(lines[0]["payload"], "61 62 63");
}

TEST(SlaveTrace, PacketsBehindTheOneAnsweredAreDiscardedByTheAnswersFlush) {
    slave_rig rig;
    rig.port.arrive(joined({packet(SLAVE, TYPE_DATA, 1, "abc"), packet(SLAVE, TYPE_DATA, 1, "abc")}));
    EXPECT_EQ(rig.get_data(), 1);
    EXPECT_TRUE(rig.answer("cba"));
    EXPECT_EQ(
        summary(objects(rig.trace)),
        (std::vector<std::string>{"rx data -> new", "rx data -> discarded: flushed before the answer", "tx response"}));

    // A repeat answered inside the call flushes what is behind it too.
    rig.port.arrive(joined({packet(SLAVE, TYPE_DATA, 1, "abc"), packet(SLAVE, TYPE_DATA, 2, "def")}));
    EXPECT_EQ(rig.get_data(), 0);
    const std::vector<nlohmann::json> lines = objects(rig.trace);
    EXPECT_EQ(summary(lines),
              (std::vector<std::string>{"rx data -> repeat", "rx data -> discarded: flushed before the answer",
                                        "tx response"}));
    EXPECT_EQ(lines[0]["answered"], true);
    EXPECT_EQ(lines[2]["marks"], nlohmann::json::array({"stored answer"}));
    EXPECT_EQ(lines[2]["payload"], "63 62 61");
}

TEST(SlaveTrace, TheStartOfAPacketFlushedWithTheQueueIsNotTakenForTheStartOfTheNext) {
    slave_rig rig;
    // A retransmission begins to arrive while the slave answers: its first
    // bytes go with the flush, the rest arrives after the answer.
    const bytes again = packet(SLAVE, TYPE_DATA, 1, "abc");
    rig.port.arrive(joined({packet(SLAVE, TYPE_DATA, 1, "abc"), bytes(again.begin(), again.begin() + 5)}));
    EXPECT_EQ(rig.get_data(), 1);
    EXPECT_TRUE(rig.answer("cba"));
    EXPECT_EQ(summary(objects(rig.trace)),
              (std::vector<std::string>{"rx data -> new", "rx unfinished -> discarded: flushed before the answer",
                                        "tx response"}));
    rig.port.arrive(joined({bytes(again.begin() + 5, again.end()), packet(SLAVE, TYPE_DATA, 2, "def")}));
    EXPECT_EQ(rig.get_data(), 1);
    EXPECT_EQ(summary(objects(rig.trace)), (std::vector<std::string>{"rx stray", "rx data -> new"}));
}

TEST(SlaveTrace, AnAnswerThatWasNotSentFlushesNothingAndLeavesNoAnswerForTheRepeat) {
    slave_rig rig;
    rig.port.arrive(
        joined({packet(SLAVE, TYPE_DATA, 1, "abc"), packet(SLAVE, TYPE_DATA, 1, "abc"), packet(SLAVE, TYPE_INIT, 0)}));
    EXPECT_EQ(rig.get_data(), 1);
    EXPECT_FALSE(rig.answer(std::string(KLOV_PAYLOAD_MAX + 1, 'x')));
    EXPECT_EQ(summary(objects(rig.trace)), std::vector<std::string>{"rx data -> new"});
    EXPECT_EQ(rig.get_data(), 0);
    std::vector<nlohmann::json> lines = objects(rig.trace);
    EXPECT_EQ(summary(lines), std::vector<std::string>{"rx data -> repeat"});
    EXPECT_EQ(lines[0]["answered"], false) << "the answer that did not build left none to send again";
    EXPECT_EQ(rig.get_data(), 0);
    lines = objects(rig.trace);
    EXPECT_EQ(summary(lines), (std::vector<std::string>{"rx init -> initialize", "tx ack"}));
    EXPECT_EQ(lines[1]["marks"], nlohmann::json::array()) << "the acknowledgement the initialize asked for";
}

TEST(SlaveTrace, EachKindOfDropIsTheLibrarysReason) {
    bytes damaged = packet(SLAVE, TYPE_DATA, 3, "abc");
    damaged[4] ^= 0x01;  // a payload byte
    bytes other_damaged = packet(7, TYPE_DATA, 3, "abc");
    other_damaged[4] ^= 0x01;
    bytes overlong = {0x10, 0x02};
    overlong.insert(overlong.end(), 258, 0x41);
    overlong.insert(overlong.end(), {0x10, 0x03});
    struct Case {
        const char *name;
        bytes received;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"check before address", other_damaged, {"rx data -> dropped: check"}},
        {"check", damaged, {"rx data -> dropped: check"}},
        {"short body", {0x10, 0x02, 0x01, 0x01, 0x10, 0x03}, {"rx data -> dropped: check"}},
        {"address", packet(SLAVE + 1, TYPE_DATA, 3), {"rx data -> dropped: address"}},
        {"type", packet(SLAVE, TYPE_ACK, 3), {"rx ack -> dropped: type"}},
        // The body is discarded at its 258th byte; its delimiter is stray.
        {"size", overlong, {"rx overlong -> dropped: size", "rx stray"}},
    };
    for (const Case &c : cases) {
        slave_rig rig;
        rig.port.arrive(c.received);
        EXPECT_EQ(rig.get_data(), 0) << c.name;
        EXPECT_EQ(summary(objects(rig.trace)), c.lines) << c.name;
    }
}

TEST(SlaveTrace, TheOutcomeReplacesTheMonitorsGuessOfARepeat) {
    slave_rig rig(false);
    // Sequence 0 to a fresh slave: the monitor guesses a repeat; for
    // another address it is only dropped.
    rig.port.arrive(packet(SLAVE + 1, TYPE_DATA, 0, "x"));
    rig.get_data();
    const std::vector<trace_line> lines = rig.trace.take_lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string &line = std::get<std::string>(lines[0]);
    EXPECT_EQ(line.find("repeat"), std::string::npos) << line;
    EXPECT_NE(line.find("-> dropped: address"), std::string::npos) << line;
}

TEST(SlaveTrace, TheEndShowsWhatNoCallReachedAndWhatWasCutOff) {
    slave_rig rig;
    rig.port.arrive(joined({packet(2, TYPE_DATA, 1), packet(SLAVE, TYPE_DATA, 1, "a")}));
    rig.get_data();
    objects(rig.trace);
    rig.port.arrive({0x10, 0x02, 0x01});
    rig.trace.finish();
    EXPECT_EQ(summary(objects(rig.trace)), (std::vector<std::string>{"rx data", "rx unfinished"}));
}

// A reset of the slave answered at once, then exchange 3, whose first
// transmission goes unanswered until the library's timer runs out and
// sends it again.
void reset_then_one_retransmission(memory_port &port, master_trace &trace) {
    klov_line *line = port.line();
    trace.begin("reset");
    ASSERT_EQ(klov_line_send_init(line, SLAVE, 1000, 2), 1);
    port.arrive(packet(SLAVE, TYPE_ACK, 0));
    std::int32_t length = 0;
    ASSERT_EQ(klov_line_get_response(line, nullptr, &length, 0), 1);
    trace.collect();
    trace.begin("exchange", 3);
    klov_line_get_retries(line, 1);
    const std::string payload = "abc";
    ASSERT_EQ(klov_line_send_data(line, SLAVE, 20, 2, reinterpret_cast<const std::uint8_t *>(payload.data()),
                                  static_cast<std::int32_t>(payload.size())),
              1);
    trace.collect();
    for (int polls = 0; polls < 100 && klov_line_get_retries(line, 0) == 0; ++polls) {
        klov_line_wait(line, 50);
        ASSERT_EQ(klov_line_get_response(line, nullptr, &length, 0), 0);
    }
    ASSERT_EQ(klov_line_get_retries(line, 0), 1);
    port.arrive(packet(SLAVE, TYPE_RESPONSE, 1, "cba"));
    bytes answer(KLOV_PACKET_MAX);
    ASSERT_EQ(klov_line_get_response(line, answer.data(), &length, static_cast<std::int32_t>(answer.size())), 1);
    trace.collect();
}

TEST(MasterTrace, EachPacketSentCarriesTheLibrarysRetransmissionCountAndEveryFrameNamesItsPhase) {
    memory_port port;
    master_trace trace(true, port.source());
    reset_then_one_retransmission(port, trace);
    const std::vector<nlohmann::json> lines = objects(trace);
    ASSERT_EQ(lines.size(), 5u);
    struct Want {
        const char *direction;
        const char *phase;
        int exchange;         // 0: none
        int retransmissions;  // -1: none
    };
    const Want wants[] = {
        {"tx", "reset", 0, 0},    {"rx", "reset", 0, -1},    {"tx", "exchange", 3, 0},
        {"tx", "exchange", 3, 1}, {"rx", "exchange", 3, -1},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i].dump());
        EXPECT_EQ(lines[i]["direction"], wants[i].direction);
        EXPECT_EQ(lines[i]["phase"], wants[i].phase);
        EXPECT_EQ(lines[i].contains("exchange"), wants[i].exchange != 0);
        if (wants[i].exchange != 0) {
            EXPECT_EQ(lines[i]["exchange"], wants[i].exchange);
        }
        EXPECT_EQ(lines[i].contains("retransmissions"), wants[i].retransmissions >= 0);
        if (wants[i].retransmissions >= 0) {
            EXPECT_EQ(lines[i]["retransmissions"], wants[i].retransmissions);
        }
    }
    // Whether the slave took the copy for a repeat is not the master's to
    // know: the first may have been lost on the way.
    EXPECT_EQ(lines[3]["marks"], nlohmann::json::array({"retransmission"}));
}

TEST(MasterTrace, TextLinesSayThePhaseAndTheRetransmission) {
    memory_port port;
    master_trace trace(false, port.source());
    reset_then_one_retransmission(port, trace);
    const std::vector<trace_line> lines = trace.take_lines();
    ASSERT_EQ(lines.size(), 5u);
    const std::string reset = std::get<std::string>(lines[0]);
    const std::string first = std::get<std::string>(lines[2]);
    const std::string again = std::get<std::string>(lines[3]);
    EXPECT_TRUE(reset.ends_with("  reset, first transmission")) << reset;
    EXPECT_TRUE(first.ends_with("  exchange 3, first transmission")) << first;
    EXPECT_TRUE(again.ends_with("  exchange 3, retransmission 1")) << again;
}

}  // namespace
}  // namespace klov::tool
