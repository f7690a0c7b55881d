// klov_master_initialize: the blocking TYPE_INIT exchange with the slave at
// address 1, its answers, its retransmissions and the bound on its wait.
#include <klov32.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "master/master.hpp"
#include "master/packet_helpers.hpp"
#include "state.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

master::master_record &master_state = state.master_state;

constexpr std::int32_t kPort = 2;
const Bytes kInitPacket = hex("10 02 01 00 FC 02 10 03");

class MasterInitialize : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // Time moves on with every reading of the clock, as it does while the
        // call polls.
        clock.step = 1;
    }
};

TEST_F(MasterInitialize, AnswersTable) {
    struct Case {
        const char *name;
        // The slave's answer to the n-th transmission (counted from 1); empty
        // for none.
        std::function<Bytes(int transmission)> answer;
        std::int32_t result;
        std::size_t transmissions;
        std::int32_t retries_counted;
    };
    const std::vector<Case> cases{
        {"ACK with sequence 0 and no payload", [](int) { return packet(1, TYPE_ACK, 0); }, 1, 1, 0},
        {"the first transmission lost, the second answered",
         [](int n) { return n == 2 ? packet(1, TYPE_ACK, 0) : Bytes{}; }, 1, 2, 1},
        {"silent line", [](int) { return Bytes{}; }, 0, 3, 2},
        {"RESPONSE with a payload, which a buffer size of 0 cannot take",
         [](int) { return packet(1, TYPE_RESPONSE, 0, hex("4F 4B")); }, 0, 3, 2},
        {"RESPONSE without payload", [](int) { return packet(1, TYPE_RESPONSE, 0); }, 1, 1, 0},
        {"ACK with sequence 1", [](int) { return packet(1, TYPE_ACK, 1); }, 0, 3, 2},
        {"ACK from address 2", [](int) { return packet(2, TYPE_ACK, 0); }, 0, 3, 2},
        {"the INIT packet echoed", [](int) { return kInitPacket; }, 0, 3, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        int transmission = 0;
        std::vector<std::uint32_t> sent_at;
        port.on_write = [&](const Bytes &) {
            sent_at.push_back(clock.now);
            port.feed(c.answer(++transmission));
        };
        EXPECT_EQ(klov_master_initialize(kPort), c.result);
        const std::vector<Bytes> writes = port.writes();
        EXPECT_EQ(writes.size(), c.transmissions);
        for (const Bytes &w : writes) EXPECT_EQ(w, kInitPacket);
        EXPECT_EQ(klov_get_retries(0), c.retries_counted);
        for (std::size_t i = 1; i < sent_at.size(); ++i) {
            EXPECT_GT(sent_at[i] - sent_at[i - 1], 3000u) << "each retransmission follows a wait of more than 3000 ms";
        }
        EXPECT_EQ(master_state.tries_left, 0u) << "nothing is left pending";
        EXPECT_EQ(master_state.address, 1);
        EXPECT_EQ(master_state.sequence_table[1], 0);
    }
}

TEST_F(MasterInitialize, SilentLineEndsAfterTheThirdTimeoutAndTheCountGrowsByTwo) {
    ASSERT_EQ(klov_get_retries(1), 1);
    const std::uint32_t began = clock.now;
    EXPECT_EQ(klov_master_initialize(kPort), 0);
    const std::uint32_t elapsed = clock.now - began;
    EXPECT_GT(elapsed, 3u * 3000u);
    EXPECT_LT(elapsed, 3u * 3000u + 50u) << "it ends at the third expiry, not at the bound";
    EXPECT_EQ(port.writes().size(), 3u);
    EXPECT_EQ(klov_get_retries(0), 2);
}

TEST_F(MasterInitialize, NoiseThatNeverCompletesABodyEndsTheWaitAtItsBound) {
    // Each transmission's wait ends at the latest 3000 ms plus the longest
    // frame's time after it, however the noise restarts the count; the
    // whole call ends at the latest 12000 ms after it began. A write that
    // takes 5000 ms for 8 bytes shows a line so slow that the frame's time
    // exceeds the call's bound, which then ends it.
    struct Case {
        const char *name;
        std::uint32_t first_write_takes_ms;
        std::uint32_t ends_after_ms;
    };
    const std::vector<Case> cases{
        {"a fast write: three transmissions, each cut at its bound", 0, 3u * (3000u + link::UNSEEN_RATE_FRAME_MS)},
        {"a write that takes 5000 ms: the call's bound", 5000, 12000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        clock.now = 0xFFFFF000u;  // the tick count wraps during the wait
        port.on_write = [&](const Bytes &) {
            if (port.writes().size() == 1) clock.now += c.first_write_takes_ms;
        };
        // A byte arrives at every other status query, and every 200th is a
        // DLE STX: packets that never end, whose bytes restart the response
        // timer as far as each transmission's budget of 512 allows.
        bool arriving = false;
        int arrived = 0;
        port.on_status = [&] {
            arriving = !arriving;
            if (arriving) port.feed(arrived++ % 200 == 0 ? hex("10 02") : hex("55"));
        };
        const std::uint32_t began = clock.now;
        EXPECT_EQ(klov_master_initialize(kPort), 0);
        const std::uint32_t elapsed = clock.now - began;
        EXPECT_GT(elapsed, c.ends_after_ms);
        EXPECT_LT(elapsed, c.ends_after_ms + 30u);
        const std::size_t transmissions = port.writes().size();
        EXPECT_GE(transmissions, 2u) << "the noise postponed the first expiry beyond its budget";
        EXPECT_LE(transmissions, 3u);
        EXPECT_EQ(master_state.tries_left, 0u);
        EXPECT_EQ(klov_get_retries(0), static_cast<std::int32_t>(transmissions) - 1);
    }
}

TEST_F(MasterInitialize, NextSendToAddressOneCarriesSequenceOne) {
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(klov_send_data(kPort, 1, 100, -1, nullptr, 0), 1);
    }
    port.on_write = [this](const Bytes &written) {
        if (written == kInitPacket) port.feed(packet(1, TYPE_ACK, 0));
    };
    ASSERT_EQ(klov_master_initialize(kPort), 1);
    const Bytes abc = hex("61 62 63");
    ASSERT_EQ(klov_send_data(kPort, 1, 100, 0, abc.data(), 3), 1);
    EXPECT_EQ(port.writes().back(), hex("10 02 01 11 61 62 63 31 95 10 03"));
}

TEST_F(MasterInitialize, AbandonsAPendingExchangeAndRunsItsOwn) {
    const Bytes payload = hex("01 02");
    ASSERT_EQ(klov_send_data(kPort, 5, 500, 3, payload.data(), 2), 1);
    ASSERT_NE(master_state.tries_left, 0u);
    port.on_write = [this](const Bytes &written) {
        if (written == kInitPacket) port.feed(packet(1, TYPE_ACK, 0));
    };
    EXPECT_EQ(klov_master_initialize(kPort), 1);
    EXPECT_EQ(master_state.tries_left, 0u);
    EXPECT_EQ(Bytes(master_state.tx_packet.begin(), master_state.tx_packet.begin() + master_state.tx_length),
              kInitPacket);
    EXPECT_EQ(master_state.sequence_table[5], 1) << "the abandoned exchange's address keeps its number";

    // The abandoned data packet is never sent again.
    port.calls.clear();
    clock.now += 10000;
    std::int32_t length = 0;
    EXPECT_EQ(klov_get_response(kPort, nullptr, &length, 0), -1);
    EXPECT_TRUE(port.writes().empty());
    EXPECT_EQ(klov_send_data(kPort, 5, 500, 3, nullptr, 0), 1) << "send_data is accepted at once";
}

TEST_F(MasterInitialize, EveryAnswerIsLoggedAsRx) {
    TempDir dir;
    set_log_directory(dir.path());
    const Bytes answer = packet(1, TYPE_RESPONSE, 0, hex("4F 4B"));
    port.on_write = [&](const Bytes &) { port.feed(answer); };
    EXPECT_EQ(klov_master_initialize(kPort), 0);
    const std::string log = read_file(dir.path() + "/KLOV.LOG").value_or("");
    std::size_t tx = 0;
    std::size_t rx = 0;
    for (std::size_t at = 0; (at = log.find("Time=", at)) != std::string::npos; ++at) {
        const std::string record = log.substr(at, log.find('\n', at) - at);
        if (record.find(" Tx=") != std::string::npos) {
            ++tx;
            EXPECT_NE(record.find("BytesSent=8   "), std::string::npos) << record;
        } else {
            ++rx;
            EXPECT_NE(record.find("BytesRecd=6   "), std::string::npos) << record;
        }
    }
    EXPECT_EQ(tx, 3u);
    EXPECT_EQ(rx, 3u);
}

// Between polls that find nothing the call sleeps in the kernel: with time
// moving only while it sleeps, a silent line still ends after its three
// transmissions, and every poll but the last is followed by one sleep: 1 ms
// in the first 20 ms after each transmission, 2 ms after that.
TEST_F(MasterInitialize, SleepsBetweenPollsThatFindNothing) {
    clock.step = 0;
    clock.sleeps_advance = true;
    std::vector<std::uint32_t> sent_at;
    port.on_write = [&](const Bytes &) { sent_at.push_back(clock.now); };
    EXPECT_EQ(klov_master_initialize(kPort), 0);
    ASSERT_EQ(sent_at.size(), 3u);
    EXPECT_EQ(klov_get_retries(0), 2);
    EXPECT_EQ(clock.sleeps.size(), port.count(PortCall::Kind::Stat) - 1);
    std::uint32_t slept = 0;
    for (const FakeClock::sleep &s : clock.sleeps) {
        std::uint32_t since_send = 0;
        for (std::uint32_t t : sent_at) {
            if (t <= s.at) since_send = s.at - t;
        }
        ASSERT_EQ(s.ms, since_send < 20 ? 1u : 2u) << "a sleep at " << s.at;
        slept += s.ms;
    }
    EXPECT_GT(slept, 9000u) << "the three waits of 3000 ms were slept";
    EXPECT_LT(clock.sleeps.size(), 9000u / 2 + 3 * 20) << "most of the wait in 2 ms sleeps";
}

TEST_F(MasterInitialize, AReplyIsTakenAtThePollAfterTheSleepItArrivedIn) {
    clock.step = 0;
    clock.sleeps_advance = true;
    for (std::size_t arrives_after : {std::size_t{5}, std::size_t{500}}) {
        SCOPED_TRACE(arrives_after);
        SetUp();
        clock.step = 0;
        clock.sleeps_advance = true;
        bool fed = false;
        port.on_status = [&] {
            if (clock.sleeps.size() == arrives_after && !fed) {
                port.feed(packet(1, TYPE_ACK, 0));
                fed = true;
            }
        };
        EXPECT_EQ(klov_master_initialize(kPort), 1);
        EXPECT_EQ(clock.sleeps.size(), arrives_after);
        EXPECT_EQ(port.writes().size(), 1u);
    }
}

}  // namespace
}  // namespace klov::testing
