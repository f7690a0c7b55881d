// Sending a packet and feeding the port's bytes into serial_decoder, against
// the fake port: the order of the port calls, what a poll returns, what it
// leaves in the queue, and exactly when it restarts the response timer.
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/decoder.hpp"
#include "link/timer.hpp"
#include "link/transport.hpp"
#include "master/packet_helpers.hpp"
#include "state.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

codec::packet_decoder &serial_decoder = state.serial_decoder;
link::timer_record &link_timer = state.link_timer;
// The link on the default context, given its tty32 port as the exports do.
line_context &on(std::int32_t port) {
    state.port = link::line_port::tty32(port);
    return state;
}
void transmit_packet(std::int32_t port, const std::uint8_t *data, std::int32_t length) {
    link::transmit_packet(on(port), data, length);
}
std::int32_t read_port_byte(std::int32_t port) { return link::read_port_byte(on(port)); }
std::int32_t poll_serial_packet(std::int32_t port, const std::uint8_t **body) {
    return link::poll_serial_packet(on(port), body);
}
using Kind = PortCall::Kind;

constexpr std::int32_t kPort = 42;

// The TYPE_DATA packet to address 1, sequence number 1, payload "abc".
const char *const kDataPacket = "10 02 01 11 61 62 63 31 95 10 03";
const char *const kDataBody = "01 11 61 62 63 31 95";

PortCall stat() { return {Kind::Stat, kPort, 0, {}}; }
PortCall read() { return {Kind::Read, kPort, 0, {}}; }
PortCall flush(std::int32_t queue) { return {Kind::Flush, kPort, queue, {}}; }
PortCall write(const Bytes &bytes) { return {Kind::Write, kPort, static_cast<std::int32_t>(bytes.size()), bytes}; }

// n pairs of status query and read, then optionally one more status query.
std::vector<PortCall> reads(std::size_t n, bool final_stat) {
    std::vector<PortCall> out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(stat());
        out.push_back(read());
    }
    if (final_stat) out.push_back(stat());
    return out;
}

Bytes queued(const FakePort &p) { return Bytes(p.receive_queue.begin(), p.receive_queue.end()); }

bool same_decoder(const codec::packet_decoder &a, const codec::packet_decoder &b) {
    return a.escape_pending == b.escape_pending && a.in_packet == b.in_packet && a.length == b.length &&
           a.body == b.body;
}

class TransportTest : public LibraryTest {
protected:
    // Puts the timer at a known start so that a restart is visible, and
    // moves the clock on so that a restart records a different tick.
    void arm_timer() {
        link_timer = {1000, 500};
        clock.now = 4321;
    }
    bool timer_untouched() const { return link_timer.start_tick == 1000 && link_timer.limit_ms == 500; }
    bool timer_restarted_now() const { return link_timer.start_tick == clock.now && link_timer.limit_ms == 500; }

    const std::uint8_t *const sentinel = reinterpret_cast<const std::uint8_t *>(&sentinel_cell);
    const std::uint8_t *body = sentinel;

private:
    int sentinel_cell = 0;
};

// ---- transmit_packet --------------------------------------------------------

class TransmitTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        log_dir = tmp.path() + "/KLOV";
        ASSERT_EQ(mkdir(log_dir.c_str(), 0755), 0);
        set_log_directory(log_dir);
    }
    std::string log_contents() const { return read_file(log_dir + "/KLOV.LOG").value_or("<no log file>"); }

    TempDir tmp;
    std::string log_dir;
};

TEST_F(TransmitTest, FlushesTransmitThenReceiveQueueThenWritesThenLogsTheRecord) {
    const Bytes packet = hex("10 02 01 00 FC 02 10 03");
    // The record must not exist yet when the packet reaches the port, and its
    // time is the one read after the write.
    std::optional<std::string> log_at_write;
    clock.local = {1, 2, 3, 4};
    port.on_write = [&](const Bytes &) {
        log_at_write = read_file(log_dir + "/KLOV.LOG");
        clock.local = {14, 3, 7, 250};
    };

    transmit_packet(kPort, packet.data(), static_cast<std::int32_t>(packet.size()));

    EXPECT_EQ(port.calls, (std::vector<PortCall>{flush(0), flush(1), write(packet)}));
    EXPECT_FALSE(log_at_write.has_value());
    EXPECT_EQ(log_contents(), "Time=14:03:07.250 Tx=\x10\x02\x01" + std::string(27, ' ') +
                                  " TxBytes= +016|+002|+001|+000|-004|+002|+016|+003| BytesSent=8   \n");
}

TEST_F(TransmitTest, LengthZeroFlushesWritesNothingAndLogsAnEmptyTxRecord) {
    const Bytes unused = hex("10 02 41 10 03");
    clock.local = {8, 9, 10, 11};

    transmit_packet(kPort, unused.data(), 0);

    EXPECT_EQ(port.calls, (std::vector<PortCall>{flush(0), flush(1), write({})}));
    EXPECT_EQ(log_contents(), "Time=08:09:10.011 Tx=" + std::string(30, ' ') + " TxBytes= " + std::string(20, ' ') +
                                  " BytesSent=0   \n");
}

TEST_F(TransmitTest, DiscardsWaitingBytesButLeavesAPartlyCollectedBodyInTheDecoder) {
    port.feed("10 02 01 11");
    ASSERT_EQ(poll_serial_packet(kPort, &body), -1);
    const codec::packet_decoder before = serial_decoder;
    port.feed("61 62");

    const Bytes packet = hex(kDataPacket);
    transmit_packet(kPort, packet.data(), static_cast<std::int32_t>(packet.size()));

    EXPECT_TRUE(port.receive_queue.empty());
    EXPECT_TRUE(same_decoder(serial_decoder, before));
    // The next DLE STX drops what was collected, and a whole packet follows.
    port.feed("10 02 05 02 EC 0C 10 03");
    EXPECT_EQ(poll_serial_packet(kPort, &body), 4);
    EXPECT_EQ(to_hex({body, 4}), "05 02 EC 0C");
}

TEST_F(TransmitTest, SendsTheSameCallsWhenTheLogIsOff) {
    set_log_directory(tmp.path() + "/absent");
    const Bytes packet = hex(kDataPacket);

    transmit_packet(kPort, packet.data(), static_cast<std::int32_t>(packet.size()));

    EXPECT_EQ(port.calls, (std::vector<PortCall>{flush(0), flush(1), write(packet)}));
    EXPECT_FALSE(read_file(tmp.path() + "/absent/KLOV.LOG").has_value());
}

// ---- read_port_byte -----------------------------------------------------------

TEST_F(TransportTest, ReadPortByteUsesOnlyTheLowEightBitsOfTheCell) {
    // The fake port fills the upper bits of the cell with garbage.
    port.feed("00 7F 80 FF 10");
    for (std::int32_t expected : {0x00, 0x7F, 0x80, 0xFF, 0x10}) {
        EXPECT_EQ(read_port_byte(kPort), expected);
    }
    EXPECT_EQ(port.calls, reads(5, false));
}

TEST_F(TransportTest, ReadPortByteGivesMinusOneWhenNoByteCanBeTaken) {
    struct Case {
        const char *name;
        std::string queue;
        std::optional<std::int32_t> status;
        bool read_takes_nothing;
        std::vector<PortCall> calls;
    };
    const std::vector<Case> cases = {
        {"empty queue: no read is attempted", "", std::nullopt, false, {stat()}},
        {"status 0 with bytes queued: no read is attempted", "41", 0, false, {stat()}},
        {"status -1, a lost device, with bytes queued: no read is attempted", "41", -1, false, {stat()}},
        {"status INT32_MIN with bytes queued: no read is attempted", "41", INT32_MIN, false, {stat()}},
        {"status says bytes, the read takes none", "", 3, false, {stat(), read()}},
        {"bytes queued, the read takes none", "41 42", std::nullopt, true, {stat(), read()}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        port = FakePort{};
        port.feed(c.queue);
        port.forced_status = c.status;
        port.read_takes_nothing = c.read_takes_nothing;
        EXPECT_EQ(read_port_byte(kPort), -1);
        EXPECT_EQ(port.calls, c.calls);
        EXPECT_EQ(to_hex(queued(port)), to_hex(hex(c.queue)));
    }
}

// ---- poll_serial_packet ---------------------------------------------------------

TEST_F(TransportTest, PollOnAnEmptyQueueOrALostDeviceMakesOneStatusQueryAndChangesNothing) {
    // A lost device answers the status query with -1 (or another negative
    // count) whatever is queued: no byte, as for an empty queue.
    for (const std::optional<std::int32_t> status :
         {std::optional<std::int32_t>{}, std::optional<std::int32_t>{-1}, std::optional<std::int32_t>{-5}}) {
        SCOPED_TRACE(status.value_or(0));
        serial_decoder = {};
        port = FakePort{};
        port.feed("10 02 01");
        ASSERT_EQ(poll_serial_packet(kPort, &body), -1);  // a partly collected body
        arm_timer();
        const codec::packet_decoder before = serial_decoder;
        port.calls.clear();
        if (status) {
            port.feed("11 61 62 63 31 95 10 03");
            port.forced_status = status;
        }

        EXPECT_EQ(poll_serial_packet(kPort, &body), -1);

        EXPECT_EQ(port.calls, (std::vector<PortCall>{stat()}));
        EXPECT_EQ(body, sentinel);
        EXPECT_TRUE(same_decoder(serial_decoder, before));
        EXPECT_TRUE(timer_untouched());
    }
}

TEST_F(TransportTest, PartialPacketRestartsTheTimerAndTheSecondHalfCompletesIt) {
    arm_timer();
    port.feed("10 02 01 11 61");

    EXPECT_EQ(poll_serial_packet(kPort, &body), -1);
    EXPECT_EQ(body, sentinel);
    EXPECT_TRUE(timer_restarted_now());
    EXPECT_EQ(port.calls, reads(5, true));

    arm_timer();
    port.calls.clear();
    port.feed("62 63 31 95 10 03");
    const std::int32_t length = poll_serial_packet(kPort, &body);

    ASSERT_EQ(length, 7);
    EXPECT_EQ(body, serial_decoder.body.data());
    EXPECT_EQ(to_hex({body, 7}), kDataBody);
    EXPECT_TRUE(timer_untouched());
    EXPECT_EQ(port.calls, reads(6, false));
}

TEST_F(TransportTest, CompletePacketIsReturnedAndTheNextPacketsFirstBytesStayQueued) {
    arm_timer();
    port.feed(kDataPacket);
    port.feed("10 02 05");

    const std::int32_t length = poll_serial_packet(kPort, &body);

    ASSERT_EQ(length, 7);
    EXPECT_EQ(to_hex({body, 7}), kDataBody);
    EXPECT_EQ(to_hex(queued(port)), "10 02 05");
    EXPECT_TRUE(timer_untouched());
    // Nothing is asked of the port behind the DLE ETX.
    EXPECT_EQ(port.calls, reads(11, false));
    EXPECT_FALSE(serial_decoder.in_packet);
    EXPECT_EQ(serial_decoder.length, 0);
}

TEST_F(TransportTest, OnePollDeliversOneBodyAndTheNextPollTheNext) {
    port.feed(kDataPacket);
    port.feed("10 02 05 02 EC 0C 10 03");

    ASSERT_EQ(poll_serial_packet(kPort, &body), 7);
    EXPECT_EQ(to_hex({body, 7}), kDataBody);
    ASSERT_EQ(poll_serial_packet(kPort, &body), 4);
    EXPECT_EQ(to_hex({body, 4}), "05 02 EC 0C");
    EXPECT_TRUE(port.receive_queue.empty());
}

TEST_F(TransportTest, OnlyBytesOfAPacketBeingReceivedRestartTheTimer) {
    Bytes too_long = hex("10 02");
    too_long.insert(too_long.end(), 258, 0x41);
    too_long.push_back(0x10);
    too_long.push_back(0x03);

    struct Case {
        const char *name;
        Bytes bytes;
        bool restarts;
    };
    const std::vector<Case> cases = {
        {"noise", hex("41 42 43 FF 00"), false},
        {"a lone DLE", hex("10"), false},
        {"DLE ETX without DLE STX", hex("10 03"), false},
        {"a packet without its DLE STX", hex("01 11 61 62 63 31 95 10 03"), false},
        {"a DLE STX alone", hex("10 02"), true},
        {"noise, then the start of a packet", hex("41 42 10 02 01"), true},
        {"a body discarded at 258 stored bytes", too_long, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        serial_decoder = {};
        port = FakePort{};
        arm_timer();
        port.feed(c.bytes);

        EXPECT_EQ(poll_serial_packet(kPort, &body), -1);

        EXPECT_EQ(body, sentinel);
        EXPECT_EQ(timer_restarted_now(), c.restarts);
        EXPECT_EQ(timer_untouched(), !c.restarts);
        EXPECT_TRUE(port.receive_queue.empty());
        EXPECT_EQ(port.calls, reads(c.bytes.size(), true));
    }
}

TEST_F(TransportTest, AtMostAPacketsLengthOfBytesRestartsTheTimerPerTransmission) {
    // Packets that never end, one byte per poll: the first 512 bytes inside
    // them restart the count, no byte after them does, until the next
    // transmission gives the timer a new budget.
    // A DLE STX every 200 bytes keeps a packet open (a body is dropped at
    // its 258th byte); a poll takes one byte, or the two of a DLE STX.
    link::timer_start(state.link_timer, 500);
    int restarts = 0;
    int last_restart = -1;
    for (int i = 0; i < 2000; ++i) {
        port.feed(i % 200 == 0 ? hex("10 02") : hex("41"));
        const std::uint32_t before = link_timer.start_tick;
        clock.now += 1;
        ASSERT_EQ(poll_serial_packet(kPort, &body), -1);
        if (link_timer.start_tick != before) {
            ++restarts;
            last_restart = i;
        }
    }
    EXPECT_GE(restarts, 500);
    EXPECT_LE(last_restart, 511) << "bytes beyond the first 512 restarted the count";
    EXPECT_EQ(link_timer.packet_bytes_left, 0);

    link::timer_restart(state.link_timer);
    const std::uint32_t restarted = link_timer.start_tick;
    clock.now += 1;
    port.feed("41");
    ASSERT_EQ(poll_serial_packet(kPort, &body), -1);
    EXPECT_NE(link_timer.start_tick, restarted) << "a retransmission brings a new budget";
}

TEST_F(TransportTest, DleAtTheEndOfOnePollPairsWithTheEtxAtTheStartOfTheNext) {
    port.feed("10 02 05 02 EC 0C 10");
    EXPECT_EQ(poll_serial_packet(kPort, &body), -1);
    EXPECT_TRUE(serial_decoder.escape_pending);

    port.feed("03");
    ASSERT_EQ(poll_serial_packet(kPort, &body), 4);
    EXPECT_EQ(to_hex({body, 4}), "05 02 EC 0C");
}

TEST_F(TransportTest, StatusReportsBytesButTheFirstReadTakesNone) {
    arm_timer();
    port.feed("10 02 05");
    port.read_takes_nothing = true;
    const codec::packet_decoder before = serial_decoder;

    EXPECT_EQ(poll_serial_packet(kPort, &body), -1);

    EXPECT_EQ(port.calls, (std::vector<PortCall>{stat(), read()}));
    EXPECT_EQ(body, sentinel);
    EXPECT_TRUE(timer_untouched());
    EXPECT_TRUE(same_decoder(serial_decoder, before));
    EXPECT_EQ(to_hex(queued(port)), "10 02 05");
}

TEST_F(TransportTest, StatusReportsBytesButALaterReadTakesNone) {
    arm_timer();
    port.feed(kDataPacket);
    // From the fourth status query on, the port claims bytes but yields none.
    int queries = 0;
    port.on_status = [&] {
        if (++queries == 4) port.read_takes_nothing = true;
    };

    EXPECT_EQ(poll_serial_packet(kPort, &body), -1);
    EXPECT_EQ(body, sentinel);
    EXPECT_TRUE(timer_restarted_now());
    EXPECT_EQ(port.calls, reads(4, false));

    // The bytes that stayed queued complete the body once reads work again.
    port.on_status = nullptr;
    port.read_takes_nothing = false;
    ASSERT_EQ(poll_serial_packet(kPort, &body), 7);
    EXPECT_EQ(to_hex({body, 7}), kDataBody);
}

TEST_F(TransportTest, PollTakesBytesThatArriveWhileItRuns) {
    // The port receives one more byte of the packet at every status query.
    const Bytes packet = hex(kDataPacket);
    std::size_t next = 0;
    port.on_status = [&] {
        if (next < packet.size()) port.receive_queue.push_back(packet[next++]);
    };

    ASSERT_EQ(poll_serial_packet(kPort, &body), 7);
    EXPECT_EQ(to_hex({body, 7}), kDataBody);
}

TEST_F(TransportTest, PassesThePortIdentifierUnchangedToEveryCall) {
    for (std::int32_t id : {0, -7, 2147483647}) {
        SCOPED_TRACE(id);
        serial_decoder = {};
        port = FakePort{};
        port.feed("10 02 01 10 03");
        const Bytes packet = hex(kDataPacket);
        transmit_packet(id, packet.data(), static_cast<std::int32_t>(packet.size()));
        port.feed("10 02 01 10 03 10");
        EXPECT_EQ(poll_serial_packet(id, &body), 1);
        EXPECT_EQ(poll_serial_packet(id, &body), -1);
        ASSERT_EQ(port.calls.size(), 3u + 10u + 3u);
        for (const PortCall &call : port.calls) EXPECT_EQ(call.port, id);
    }
}

TEST_F(TransportTest, APortThatNeverRunsDryEndsEachPollAfter1024Bytes) {
    // A fast peer that sends without end: a byte is waiting at every status
    // query. Each poll stops after 1024 bytes, and the next goes on with the
    // decoder where it stopped; the timer rule is the usual one.
    struct Case {
        const char *name;
        Bytes pattern;  // repeated without end
        bool restarts;
    };
    const Case cases[] = {
        {"zeros, outside any packet", hex("00"), false},
        {"DLE pairs, outside any packet", hex("10 10"), false},
        {"a DLE STX and then letters: a packet that never ends", hex("10 02 41 41 41"), true},
        {"DLE STX alone, over and over", hex("10 02"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The stream does end after 64 KiB, so that a poll without a bound
        // fails here instead of hanging.
        std::size_t next = 0;
        port.on_status = [&] {
            if (port.receive_queue.empty() && next < 65536) {
                port.receive_queue.push_back(c.pattern[next++ % c.pattern.size()]);
            }
        };
        for (int poll = 0; poll < 3; ++poll) {
            SCOPED_TRACE(poll);
            arm_timer();
            port.calls.clear();
            ASSERT_EQ(poll_serial_packet(kPort, &body), -1);
            EXPECT_EQ(body, sentinel);
            EXPECT_EQ(port.count(Kind::Read), 1024u);
            EXPECT_EQ(timer_restarted_now(), c.restarts);
            EXPECT_EQ(timer_untouched(), !c.restarts);
        }
        EXPECT_EQ(next, 3u * 1024u) << "every byte taken was a byte of the stream, in order";
    }
}

TEST_F(TransportTest, NoiseAndTheLongestFrameBehindItAreReadInOnePollUpTo1024Bytes) {
    // 250 DLE bytes make a frame of over 500 bytes; with noise in front that
    // fills the rest of 1024 bytes the frame's last byte is the poll's
    // 1024th; with one byte more it is left for the next poll, which
    // completes the body.
    const Bytes frame = packet(5, TYPE_RESPONSE, 1, Bytes(250, 0x10));
    ASSERT_GT(frame.size(), 500u);
    const std::size_t room = 1024u - frame.size();
    struct Case {
        std::size_t noise;
        std::int32_t first_poll;
        std::size_t left_in_queue;
    };
    for (const Case &c : {Case{room, 254, 0}, Case{room + 1, -1, 1}}) {
        SCOPED_TRACE(c.noise);
        SetUp();
        port.feed(Bytes(c.noise, 0x55));
        port.feed(frame);
        port.feed("10 02");  // the start of the next frame stays queued
        EXPECT_EQ(poll_serial_packet(kPort, &body), c.first_poll);
        EXPECT_EQ(port.receive_queue.size(), c.left_in_queue + 2u);
        if (c.first_poll < 0) {
            EXPECT_EQ(poll_serial_packet(kPort, &body), 254);
        }
        EXPECT_EQ(to_hex({body, 4}), to_hex({frame.data() + 2, 4}));
        EXPECT_EQ(queued(port), hex("10 02"));
    }
}

TEST_F(TransportTest, TransmitShowsTheTimerTheTimeTheWriteTook) {
    struct Case {
        const char *name;
        std::uint32_t write_takes_ms;
        std::uint32_t frame_ms;
    };
    // 11 bytes; the frame's time is (took + 1) x 512 / 11, at least the
    // unseen rate's.
    const Case cases[] = {
        {"a write that returns at once shows no rate", 0, link::UNSEEN_RATE_FRAME_MS},
        {"11 ms for 11 bytes, about 9600 baud", 11, (12u * 512u + 10u) / 11u},
        {"46 ms for 11 bytes: 2400 baud", 46, (47u * 512u + 10u) / 11u},
    };
    const Bytes packet = hex(kDataPacket);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        port.on_write = [&](const Bytes &) { clock.now += c.write_takes_ms; };
        transmit_packet(kPort, packet.data(), static_cast<std::int32_t>(packet.size()));
        EXPECT_EQ(link_timer.frame_ms, c.frame_ms);
    }
}

}  // namespace
}  // namespace klov::testing
