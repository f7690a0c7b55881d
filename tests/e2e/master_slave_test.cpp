// A master process and a slave process, each on its own end of a virtual
// line, so that every byte crosses the kernel's terminal layer twice. The
// test drives the two programs through their standard input and output,
// and watches the bytes on the line through the line's tap.
#include "child.hpp"
#include "e2e_common.hpp"
#include "e2e_packets.hpp"
#include "relay.hpp"

#include <klov32.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using klov::e2e::Bytes;
using klov::e2e::kDle;
using klov::e2e::kSlaveAddress;
using klov::e2e::Packet;
using klov::e2e::packets_in;
using klov::line::direction;
using klov::line::virtual_line;
using klov::proc::child;
using klov::proc::finish;
using klov::proc::pump;

child start_slave(const virtual_line &line) { return child(E2E_SLAVE_PROGRAM, {line.device_b()}); }

// Stops a running slave and checks that it ended in order.
void stop_slave(child &slave) {
    slave.close_input();
    EXPECT_EQ(finish(slave), 0);
}

// What the line's tap saw, per direction; read only after the relay stopped.
struct Capture {
    Bytes to_slave;
    Bytes to_master;
};

void attach(virtual_line &line, Capture &capture) {
    line.set_tap([&capture](const klov::line::tap_run &run) {
        Bytes &into = run.source == static_cast<std::size_t>(direction::a_to_b) ? capture.to_slave : capture.to_master;
        into.insert(into.end(), run.bytes.begin(), run.bytes.end());
    });
}

std::vector<std::string> ok_hashes(const child &master) {
    std::vector<std::string> hashes;
    for (const std::string &value : master.values("ok")) {
        hashes.push_back(value.substr(value.find(' ') + 1));
    }
    return hashes;
}

std::vector<std::string> slice(const std::vector<std::string> &all, std::size_t from, std::size_t to) {
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                    all.begin() + static_cast<std::ptrdiff_t>(to));
}

class MasterSlave : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

constexpr long kExchanges = 1000;

TEST_F(MasterSlave, CleanLineEveryAnswerRightEveryPayloadDeliveredOnce) {
    virtual_line line;
    Capture capture;
    attach(line, capture);
    line.start();
    child slave = start_slave(line);
    ASSERT_TRUE(pump({&slave}, [&] { return slave.said("ready"); }));
    child master(E2E_MASTER_PROGRAM, {"--device", line.device_a(), "--exchanges", std::to_string(kExchanges), "--seed",
                                      "11", "--timeout", "2000", "--retries", "2", "--init"});
    ASSERT_EQ(finish(master, {&slave}), 0);
    stop_slave(slave);
    line.stop();

    // The master checked every answer itself; here: what it reports.
    EXPECT_EQ(master.values("init"), std::vector<std::string>{"1"});
    EXPECT_TRUE(master.said("done 1000 0"));
    EXPECT_TRUE(master.said("retries 0")) << "a retransmission on a clean line";
    const std::vector<std::string> exchanged = ok_hashes(master);
    ASSERT_EQ(exchanged.size(), static_cast<std::size_t>(kExchanges));
    // Each payload reached the slave's application once, in order.
    EXPECT_EQ(slave.values("delivered"), exchanged);
    EXPECT_EQ(slave.values("total"), std::vector<std::string>{"1000"});

    // On the line: the reset, then one packet per exchange with sequence
    // numbers 1 to 15, 0, 1, ..., each answered under its own number.
    const std::vector<Packet> sent = packets_in(capture.to_slave);
    const std::vector<Packet> answers = packets_in(capture.to_master);
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(kExchanges) + 1);
    ASSERT_EQ(answers.size(), sent.size());
    EXPECT_EQ(sent[0].type, TYPE_INIT);
    EXPECT_EQ(sent[0].sequence, 0);
    EXPECT_EQ(answers[0].type, TYPE_ACK);
    EXPECT_EQ(answers[0].sequence, 0);
    int wraps = 0;
    for (std::size_t k = 1; k < sent.size(); ++k) {
        const int expected = static_cast<int>(k % 16);
        ASSERT_EQ(sent[k].address, kSlaveAddress) << "packet " << k;
        ASSERT_EQ(sent[k].type, TYPE_DATA) << "packet " << k;
        ASSERT_EQ(sent[k].sequence, expected) << "packet " << k;
        ASSERT_EQ(klov::e2e::payload_hash(sent[k].payload), exchanged[k - 1]) << "packet " << k;
        ASSERT_EQ(answers[k].address, kSlaveAddress) << "answer " << k;
        ASSERT_EQ(answers[k].sequence, expected) << "answer " << k;
        ASSERT_EQ(answers[k].type, sent[k].payload.empty() ? TYPE_ACK : TYPE_RESPONSE);
        ASSERT_EQ(answers[k].payload, klov::e2e::answer_to(sent[k].payload));
        wraps += sent[k].sequence == 0 ? 1 : 0;
    }
    EXPECT_EQ(wraps, kExchanges / 16);

    // The payloads were as hard as meant: many nearly all DLE, and the edges.
    std::size_t dle_heavy = 0;
    bool longest = false;
    bool empty = false;
    for (std::size_t k = 1; k < sent.size(); ++k) {
        const Bytes &p = sent[k].payload;
        dle_heavy += !p.empty() && std::count(p.begin(), p.end(), kDle) * 2 > static_cast<long>(p.size());
        longest = longest || p.size() == klov::e2e::kMaxPayload;
        empty = empty || p.empty();
    }
    EXPECT_GT(dle_heavy, static_cast<std::size_t>(kExchanges / 4));
    EXPECT_TRUE(longest);
    EXPECT_TRUE(empty);
}

TEST_F(MasterSlave, MasterStartedBeforeItsSlaveRetransmitsUntilTheSlaveIsUp) {
    virtual_line line;
    Capture capture;
    attach(line, capture);
    line.start();
    // No slave yet: the first exchange may retransmit up to 1000 times,
    // every 100 ms.
    child master(E2E_MASTER_PROGRAM, {"--device", line.device_a(), "--exchanges", std::to_string(kExchanges), "--seed",
                                      "12", "--first-timeout", "100", "--first-retries", "1000",
                                      "--announce-retransmit", "--timeout", "2000", "--retries", "2"});
    ASSERT_TRUE(pump({&master}, [&] { return master.said("retransmitting") || master.ended(); }));
    ASSERT_TRUE(master.said("retransmitting"));
    child slave = start_slave(line);
    ASSERT_EQ(finish(master, {&slave}), 0);
    stop_slave(slave);
    line.stop();

    EXPECT_TRUE(master.said("done 1000 0"));
    const std::vector<std::string> retries = master.values("retries");
    ASSERT_EQ(retries.size(), 1U);
    const long retransmissions = std::stol(retries[0]);
    EXPECT_GE(retransmissions, 1);
    const std::vector<std::string> exchanged = ok_hashes(master);
    ASSERT_EQ(exchanged.size(), static_cast<std::size_t>(kExchanges));
    // Copies of the first packet that reached the slave after it was up were
    // repeats: answered, not delivered again.
    EXPECT_EQ(slave.values("delivered"), exchanged);

    // Every retransmission is on the line, with its exchange's number.
    const std::vector<Packet> sent = packets_in(capture.to_slave);
    EXPECT_EQ(static_cast<long>(sent.size()), kExchanges + retransmissions);
    std::size_t first_copies = 0;
    while (first_copies < sent.size() && sent[first_copies].sequence == 1) {
        EXPECT_EQ(sent[first_copies].type, TYPE_DATA);
        ++first_copies;
    }
    EXPECT_EQ(static_cast<long>(first_copies), 1 + retransmissions);
}

TEST_F(MasterSlave, SlaveRestartedMidRunMasterInitializesAgainAndGoesOn) {
    virtual_line line;
    Capture capture;
    attach(line, capture);
    line.start();
    constexpr long kKillAfter = 300;
    std::optional<child> old_slave;
    old_slave.emplace(E2E_SLAVE_PROGRAM, std::vector<std::string>{line.device_b()});
    ASSERT_TRUE(pump({&*old_slave}, [&] { return old_slave->said("ready"); }));
    child master(E2E_MASTER_PROGRAM,
                 {"--device", line.device_a(), "--exchanges", std::to_string(kExchanges), "--seed", "13", "--timeout",
                  "300", "--retries", "2", "--init", "--report-after", std::to_string(kKillAfter), "--recover"});
    ASSERT_TRUE(pump({&master, &*old_slave},
                     [&] { return master.said("progress " + std::to_string(kKillAfter)) || master.ended(); }));
    // The master goes on while the slave dies, so an exchange may be cut at
    // any point.
    old_slave->signal(SIGKILL);
    ASSERT_EQ(finish(*old_slave, {&master}), -1);  // killed, not exited
    // The dead slave left its terminal exclusive; a new one could not open it.
    line.clear_exclusive();
    ASSERT_TRUE(pump({&master}, [&] { return master.said("waiting") || master.ended(); }));
    ASSERT_TRUE(master.said("waiting"));
    child new_slave = start_slave(line);
    ASSERT_TRUE(pump({&new_slave}, [&] { return new_slave.said("ready") || new_slave.ended(); }));
    ASSERT_TRUE(new_slave.said("ready")) << "the new slave could not open its device";
    master.send_line("go");
    ASSERT_EQ(finish(master, {&new_slave}), 0);
    stop_slave(new_slave);
    line.stop();

    const std::vector<std::string> exchanged = ok_hashes(master);
    ASSERT_EQ(exchanged.size(), static_cast<std::size_t>(kExchanges));
    EXPECT_TRUE(master.said("done 1000 1"));
    // The failed exchange was sent again, after the initialize, and then
    // succeeded.
    const std::vector<std::string> failures = master.values("fail");
    ASSERT_EQ(failures.size(), 1U);
    const long failed = std::stol(failures[0]);
    EXPECT_GE(failed, kKillAfter);
    EXPECT_EQ(master.values("init"), (std::vector<std::string>{"1", "1"}));

    // Exactly once, across the two slaves: the first delivered the first n
    // payloads in order and the second the rest, except that the payload of
    // the failed exchange may reach both. That happens when the first slave
    // had it delivered but died before its answer was out; then the master
    // saw exchange n-1 fail and sent it again under a new number. Otherwise
    // the failed exchange is n, which the first slave never delivered.
    const std::vector<std::string> first = old_slave->values("delivered");
    const std::vector<std::string> second = new_slave.values("delivered");
    const std::size_t n = first.size();
    ASSERT_GE(n, static_cast<std::size_t>(kKillAfter));
    ASSERT_LE(n, exchanged.size());
    EXPECT_EQ(first, slice(exchanged, 0, n));
    if (failed == static_cast<long>(n)) {
        EXPECT_EQ(second, slice(exchanged, n, exchanged.size()));
    } else {
        ASSERT_EQ(failed, static_cast<long>(n) - 1) << "the failed exchange is neither n nor n-1";
        EXPECT_EQ(second, slice(exchanged, n - 1, exchanged.size()));
    }
    EXPECT_EQ(new_slave.values("total"), std::vector<std::string>{std::to_string(second.size())});

    // On the line: the second reset, then numbering from 1 again; between
    // resets each data packet repeats the number before it (a retransmission)
    // or takes the next one, past 15 to 0.
    const std::vector<Packet> sent = packets_in(capture.to_slave);
    int resets = 0;
    int previous = 0;
    bool after_reset = false;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const Packet &p = sent[i];
        ASSERT_EQ(p.address, kSlaveAddress);
        if (p.type == TYPE_INIT) {
            ++resets;
            previous = 0;
            after_reset = true;
            continue;
        }
        ASSERT_EQ(p.type, TYPE_DATA) << "packet " << i;
        if (after_reset) {
            ASSERT_EQ(p.sequence, 1) << "packet " << i;
            after_reset = false;
        } else {
            ASSERT_TRUE(p.sequence == previous || p.sequence == (previous + 1) % 16) << "packet " << i;
        }
        previous = p.sequence;
    }
    EXPECT_EQ(resets, 2);
}

}  // namespace

namespace {

// At 9600 baud a 253-byte payload's packet is 262 bytes, 273 ms on the
// wire: longer than a 250 ms timeout. With TTY32_LINE_TIME the master's
// write takes that time, as on a UART, and its timer starts when the line is
// free; the slave's acknowledgement comes a few milliseconds later.
std::vector<std::string> paced_master_args(const virtual_line &line, long exchanges) {
    return {"--device",    line.device_a(),
            "--exchanges", std::to_string(exchanges),
            "--length",    "253",
            "--timeout",   "250",
            "--retries",   "2",
            "--baud",      "9600",
            "--expect-ack"};
}

TEST_F(MasterSlave, PacedAt9600ALongPacketWithA250msTimeoutIsNeverRetransmitted) {
    virtual_line line({}, 9600, 10);
    line.start();
    child slave(E2E_SLAVE_PROGRAM, {line.device_b(), "1", "--ack"});
    ASSERT_TRUE(pump({&slave}, [&] { return slave.said("ready"); }));
    std::vector<std::string> args = paced_master_args(line, 100);
    args.push_back("--line-time");
    child master(E2E_MASTER_PROGRAM, args);
    ASSERT_EQ(finish(master, {&slave}, std::chrono::seconds(150)), 0);
    stop_slave(slave);
    line.stop();
    EXPECT_TRUE(master.said("done 100 0"));
    EXPECT_TRUE(master.said("retries 0")) << "the timer ran while the packet was still on the wire";
    EXPECT_EQ(slave.values("delivered").size(), 100U);
}

TEST_F(MasterSlave, PacedAt9600WithoutTheLineTimeTheTimerRunsOutWhileThePacketIsSent) {
    // The same exchange with a write that returns at once: the timer starts
    // 273 ms before the line is free and runs out before any answer.
    virtual_line line({}, 9600, 10);
    line.start();
    child slave(E2E_SLAVE_PROGRAM, {line.device_b(), "1", "--ack"});
    ASSERT_TRUE(pump({&slave}, [&] { return slave.said("ready"); }));
    child master(E2E_MASTER_PROGRAM, paced_master_args(line, 1));
    EXPECT_EQ(finish(master, {&slave}), 1);
    stop_slave(slave);
    line.stop();
    EXPECT_EQ(master.values("fail").size(), 1U);
    EXPECT_GT(line.counts(direction::a_to_b).flushed, 0U) << "each retransmission discards the unsent rest";
}

}  // namespace
