// What the traces of the roles make of the bytes a port passed: the slave's
// outcome for each packet (the one a call of klov_get_data acted on, the
// ones behind it that wait for the next call or that an answer's flush
// discarded), and the master's phases and retransmission counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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

// The runs a port would have shown, handed out at the trace's next call.
struct scripted_port {
    std::vector<port_tap::run> pending;
    std::int64_t now_us = 0;

    void received(bytes b) { pending.push_back({now_us += 100, port_tap::direction::received, std::move(b)}); }
    void sent(bytes b) { pending.push_back({now_us += 100, port_tap::direction::sent, std::move(b)}); }
    run_source source() {
        return [this] {
            std::vector<port_tap::run> taken = std::move(pending);
            pending.clear();
            return taken;
        };
    }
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

TEST(SlaveTrace, ACallActsOnTheFirstPacketOnlyAndTheNextCallOnTheOneBehindIt) {
    scripted_port port;
    slave_trace trace(true, port.source(), SLAVE);
    // One read takes a packet for another slave and a new one for this one.
    port.received(joined({packet(2, TYPE_DATA, 1, "x"), packet(SLAVE, TYPE_DATA, 1, "abc")}));
    trace.after_get_data(0);
    EXPECT_EQ(summary(objects(trace)), std::vector<std::string>{"rx data -> dropped: address"});
    trace.after_get_data(1);
    const std::vector<nlohmann::json> lines = objects(trace);
    EXPECT_EQ(summary(lines), std::vector<std::string>{"rx data -> new"});
    EXPECT_EQ(lines[0]["payload"], "61 62 63");
    EXPECT_EQ(lines[0]["time_us"], 100) << "the time of the read that brought it";
}

TEST(SlaveTrace, PacketsBehindTheOneAnsweredAreDiscardedByTheAnswersFlush) {
    scripted_port port;
    slave_trace trace(true, port.source(), SLAVE);
    port.received(joined({packet(SLAVE, TYPE_DATA, 1, "abc"), packet(SLAVE, TYPE_DATA, 1, "abc")}));
    trace.after_get_data(1);
    port.sent(packet(SLAVE, TYPE_RESPONSE, 1, "cba"));
    trace.after_answer(true);
    EXPECT_EQ(
        summary(objects(trace)),
        (std::vector<std::string>{"rx data -> new", "rx data -> discarded: flushed before the answer", "tx response"}));

    // A repeat answered inside the call flushes what is behind it too.
    port.received(joined({packet(SLAVE, TYPE_DATA, 1, "abc"), packet(SLAVE, TYPE_DATA, 2, "def")}));
    port.sent(packet(SLAVE, TYPE_RESPONSE, 1, "cba"));
    trace.after_get_data(0);
    const std::vector<nlohmann::json> lines = objects(trace);
    EXPECT_EQ(summary(lines),
              (std::vector<std::string>{"rx data -> repeat", "rx data -> discarded: flushed before the answer",
                                        "tx response"}));
    EXPECT_EQ(lines[0]["answered"], true);
    EXPECT_EQ(lines[2]["marks"], nlohmann::json::array({"stored answer"}));
}

TEST(SlaveTrace, TheStartOfAPacketFlushedWithTheQueueIsNotTakenForTheStartOfTheNext) {
    scripted_port port;
    slave_trace trace(true, port.source(), SLAVE);
    // A retransmission begins to arrive while the slave answers: its first
    // bytes go with the flush, the rest arrives after the answer.
    const bytes again = packet(SLAVE, TYPE_DATA, 1, "abc");
    port.received(joined({packet(SLAVE, TYPE_DATA, 1, "abc"), bytes(again.begin(), again.begin() + 5)}));
    trace.after_get_data(1);
    port.sent(packet(SLAVE, TYPE_RESPONSE, 1, "cba"));
    trace.after_answer(true);
    EXPECT_EQ(summary(objects(trace)),
              (std::vector<std::string>{"rx data -> new", "rx unfinished -> discarded: flushed before the answer",
                                        "tx response"}));
    port.received(joined({bytes(again.begin() + 5, again.end()), packet(SLAVE, TYPE_DATA, 2, "def")}));
    trace.after_get_data(1);
    EXPECT_EQ(summary(objects(trace)), (std::vector<std::string>{"rx stray", "rx data -> new"}));
}

TEST(SlaveTrace, AnAnswerThatWasNotSentFlushesNothing) {
    scripted_port port;
    slave_trace trace(true, port.source(), SLAVE);
    port.received(joined({packet(SLAVE, TYPE_DATA, 1, "abc"), packet(SLAVE, TYPE_INIT, 0)}));
    trace.after_get_data(1);
    trace.after_answer(false);
    EXPECT_EQ(summary(objects(trace)), std::vector<std::string>{"rx data -> new"});
    port.sent(packet(SLAVE, TYPE_ACK, 0));
    trace.after_get_data(0);
    EXPECT_EQ(summary(objects(trace)), (std::vector<std::string>{"rx init -> initialize", "tx ack"}));
}

TEST(SlaveTrace, EachKindOfDropIsNamedInTheOrderTheLibraryTests) {
    bytes damaged = packet(SLAVE, TYPE_DATA, 3, "abc");
    damaged[4] ^= 0x01;  // a payload byte
    bytes overlong = {0x10, 0x02};
    overlong.insert(overlong.end(), 258, 0x41);
    overlong.insert(overlong.end(), {0x10, 0x03});
    struct Case {
        const char *name;
        bytes received;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"check before address",
         [] {
             bytes b = packet(7, TYPE_DATA, 3, "abc");
             b[4] ^= 0x01;
             return b;
         }(),
         {"rx data -> dropped: check"}},
        {"check", damaged, {"rx data -> dropped: check"}},
        {"address", packet(SLAVE + 1, TYPE_DATA, 3), {"rx data -> dropped: address"}},
        {"type", packet(SLAVE, TYPE_ACK, 3), {"rx ack -> dropped: type"}},
        // The body is discarded at its 258th byte; its delimiter is stray.
        {"size", overlong, {"rx overlong -> dropped: size", "rx stray"}},
        {"no stored answer", packet(SLAVE, TYPE_DATA, 0), {"rx data -> repeat"}},
    };
    for (const Case &c : cases) {
        scripted_port port;
        slave_trace trace(true, port.source(), SLAVE);
        port.received(c.received);
        trace.after_get_data(0);
        const std::vector<nlohmann::json> lines = objects(trace);
        EXPECT_EQ(summary(lines), c.lines) << c.name;
        if (c.lines[0] == "rx data -> repeat") {
            EXPECT_EQ(lines[0]["answered"], false) << c.name;
        }
    }
}

TEST(SlaveTrace, TheOutcomeReplacesTheMonitorsGuessOfARepeat) {
    scripted_port port;
    slave_trace trace(false, port.source(), SLAVE);
    // Sequence 0 to a fresh slave: the monitor guesses a repeat, and the
    // library did take it for one; for another address it is only dropped.
    port.received(packet(SLAVE + 1, TYPE_DATA, 0, "x"));
    trace.after_get_data(0);
    const std::vector<trace_line> lines = trace.take_lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string &line = std::get<std::string>(lines[0]);
    EXPECT_EQ(line.find("repeat"), std::string::npos) << line;
    EXPECT_NE(line.find("-> dropped: address"), std::string::npos) << line;
}

TEST(SlaveTrace, TheEndShowsWhatNoCallReachedAndWhatWasCutOff) {
    scripted_port port;
    slave_trace trace(true, port.source(), SLAVE);
    port.received(joined({packet(2, TYPE_DATA, 1), packet(SLAVE, TYPE_DATA, 1, "a")}));
    trace.after_get_data(0);
    objects(trace);
    port.received({0x10, 0x02, 0x01});
    trace.finish();
    EXPECT_EQ(summary(objects(trace)), (std::vector<std::string>{"rx data", "rx unfinished"}));
}

TEST(MasterTrace, EachPacketSentInAPhaseIsCountedAndEveryFrameNamesItsPhase) {
    scripted_port port;
    master_trace trace(true, port.source());
    trace.begin("reset");
    port.sent(packet(SLAVE, TYPE_INIT, 0));
    port.received(packet(SLAVE, TYPE_ACK, 0));
    trace.collect();
    trace.begin("exchange", 3);
    port.sent(packet(SLAVE, TYPE_DATA, 1, "abc"));
    trace.collect();
    port.sent(packet(SLAVE, TYPE_DATA, 1, "abc"));
    port.received(packet(SLAVE, TYPE_RESPONSE, 1, "cba"));
    trace.collect();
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
    scripted_port port;
    master_trace trace(false, port.source());
    trace.begin("exchange", 2);
    port.sent(packet(SLAVE, TYPE_DATA, 1, "abc"));
    port.sent(packet(SLAVE, TYPE_DATA, 1, "abc"));
    trace.collect();
    const std::vector<trace_line> lines = trace.take_lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string first = std::get<std::string>(lines[0]);
    const std::string again = std::get<std::string>(lines[1]);
    EXPECT_TRUE(first.ends_with("  exchange 2, first transmission")) << first;
    EXPECT_TRUE(again.ends_with("  exchange 2, retransmission 1")) << again;
}

}  // namespace
}  // namespace klov::tool
