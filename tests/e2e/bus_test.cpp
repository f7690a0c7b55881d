// One master and several slaves as separate processes on a virtual bus
// with echo: every port hears every packet, and the master and the slaves
// hear their own bytes. The test drives the programs through their standard
// input and output and watches the medium through the bus's tap.
#include "child.hpp"
#include "e2e_common.hpp"
#include "e2e_packets.hpp"
#include "relay.hpp"

#include <klov32.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pty.hpp"

namespace {

using klov::e2e::Bytes;
using klov::e2e::Packet;
using klov::e2e::packets_in;
using klov::e2e::payload_hash;
using klov::line::relay;
using klov::line::relay_settings;
using klov::line::topology;
using klov::proc::child;
using klov::proc::finish;
using klov::proc::pump;

// Port 0 is the master's; the slaves sit on ports 1 to 4.
struct Seat {
    std::int32_t address;
    bool caller_buffers;  // klov_validate_data and klov_build_response instead of the port functions
};
constexpr std::array<Seat, 4> SEATS = {Seat{1, false}, Seat{2, false}, Seat{7, false}, Seat{9, true}};
constexpr std::size_t RESTARTED = 3;  // the seat of address 7
constexpr long EXCHANGES = 1000;

relay_settings echo_bus(std::size_t ports, std::int64_t baud) {
    relay_settings s;
    s.shape = topology::bus;
    s.ports = ports;
    s.echo = true;
    s.baud = baud;
    return s;
}

// The slave of a seat on a port of the bus.
std::unique_ptr<child> start_slave(const relay &bus, std::size_t port, std::size_t seat,
                                   const std::vector<std::string> &extra = {}) {
    const Seat &s = SEATS[seat - 1];
    std::vector<std::string> args{bus.device(port), std::to_string(s.address)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<child>(s.caller_buffers ? E2E_BUFFER_SLAVE_PROGRAM : E2E_SLAVE_PROGRAM, args);
}

// What the bus's tap saw, per writing port; read only after the relay stopped.
struct Medium {
    std::vector<Bytes> from;
    explicit Medium(std::size_t ports) : from(ports) {}
};

void attach(relay &bus, Medium &medium) {
    bus.set_tap([&medium](const klov::line::tap_run &run) {
        Bytes &into = medium.from[run.source];
        into.insert(into.end(), run.bytes.begin(), run.bytes.end());
    });
}

class Bus : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(Bus, OneMasterFourSlavesInterleavedWithEchoAndARestart) {
    // Paced at a high rate, so that every byte takes its time on the medium
    // and the test stays short.
    relay bus(echo_bus(1 + SEATS.size(), 921600));
    Medium medium(bus.port_count());
    attach(bus, medium);
    bus.start();

    std::vector<std::unique_ptr<child>> slaves;
    for (std::size_t seat = 1; seat <= SEATS.size(); ++seat) {
        slaves.push_back(start_slave(bus, seat, seat));
        ASSERT_TRUE(pump({slaves.back().get()}, [&] { return slaves.back()->said("ready"); }));
    }
    child master(E2E_BUS_MASTER_PROGRAM,
                 {"--device", bus.device(0), "--addresses", "1,2,7,9", "--exchanges", std::to_string(EXCHANGES),
                  "--seed", "5", "--timeout", "100", "--retries", "2", "--report-after", "400"});
    // Half-way the slave at address 7 is killed; the master fails its next
    // exchange with 7, resets it in vain, and waits until a new slave is up.
    child &old_slave = *slaves[RESTARTED - 1];
    ASSERT_TRUE(pump({&master}, [&] { return master.said("progress 400") || master.ended(); }));
    ASSERT_TRUE(master.said("progress 400"));
    old_slave.signal(SIGKILL);
    ASSERT_EQ(finish(old_slave), -1);
    ASSERT_TRUE(pump({&master}, [&] { return master.said("waiting 7") || master.ended(); }));
    ASSERT_TRUE(master.said("waiting 7")) << "the master did not notice the slave had gone";
    bus.clear_exclusive();  // the killed slave's tty32 left its terminal exclusive
    std::unique_ptr<child> new_slave = start_slave(bus, RESTARTED, RESTARTED);
    ASSERT_TRUE(pump({new_slave.get()}, [&] { return new_slave->said("ready") || new_slave->ended(); }));
    ASSERT_TRUE(new_slave->said("ready"));
    ASSERT_TRUE(master.send_line("go"));

    ASSERT_EQ(
        finish(master, {slaves[0].get(), slaves[1].get(), slaves[3].get(), new_slave.get()}, std::chrono::seconds(120)),
        0);
    for (child *slave : {slaves[0].get(), slaves[1].get(), slaves[3].get(), new_slave.get()}) {
        slave->close_input();
        EXPECT_EQ(finish(*slave), 0);
    }
    bus.stop();

    // The master checked every answer against its payload: an echo of its
    // own packet or a stale answer would have ended it with 1.
    EXPECT_TRUE(master.said("done " + std::to_string(EXCHANGES) + " " + std::to_string(master.values("fail").size())));
    EXPECT_EQ(master.values("ok").size(), static_cast<std::size_t>(EXCHANGES));
    const std::vector<std::string> resets = master.values("reset");
    ASSERT_FALSE(resets.empty());
    EXPECT_EQ(resets.back(), "7 1") << "the last reset of 7 was answered";
    for (const std::string &failure : master.values("fail")) {
        EXPECT_EQ(failure.substr(failure.find(' ') + 1), "7") << "only the restarted slave's exchanges fail";
    }

    // Every slave delivered exactly the payloads for its address, in order:
    // none took another's packet or its own echo.
    std::map<std::int32_t, std::vector<std::string>> sent_to;
    for (const std::string &ok : master.values("ok")) {
        const std::size_t first = ok.find(' ');
        const std::size_t second = ok.find(' ', first + 1);
        sent_to[std::stoi(ok.substr(first + 1, second - first - 1))].push_back(ok.substr(second + 1));
    }
    for (std::size_t seat = 1; seat <= SEATS.size(); ++seat) {
        const std::int32_t address = SEATS[seat - 1].address;
        EXPECT_GT(sent_to[address].size(), static_cast<std::size_t>(EXCHANGES / 8)) << "address " << address;
        if (seat == RESTARTED) {
            // The old slave may have delivered the payload whose answer the
            // kill cut off; the new slave then delivers it once more.
            std::vector<std::string> both = old_slave.values("delivered");
            const std::vector<std::string> after = new_slave->values("delivered");
            if (!both.empty() && !after.empty() && both.back() == after.front()) {
                both.pop_back();
            }
            both.insert(both.end(), after.begin(), after.end());
            EXPECT_EQ(both, sent_to[address]) << "address " << address;
        } else {
            EXPECT_EQ(slaves[seat - 1]->values("delivered"), sent_to[address]) << "address " << address;
        }
    }

    // On the medium: the master sent only data and resets; each slave's
    // port carried only acknowledgements and responses of its own address.
    std::map<int, int> last_sequence;
    std::map<int, bool> after_reset;
    for (const Packet &p : packets_in(medium.from[0])) {
        ASSERT_TRUE(p.type == TYPE_DATA || p.type == TYPE_INIT) << "type " << p.type;
        if (p.type == TYPE_INIT) {
            EXPECT_EQ(p.address, 7);
            after_reset[p.address] = true;
            continue;
        }
        // Per address the numbers go up by one (a retransmission repeats
        // its number), independently of the other addresses; after a reset
        // the next packet carries 1.
        const auto seen = last_sequence.find(p.address);
        if (after_reset[p.address]) {
            EXPECT_EQ(p.sequence, 1) << "address " << p.address;
            after_reset[p.address] = false;
        } else if (seen == last_sequence.end()) {
            EXPECT_EQ(p.sequence, 1) << "address " << p.address;
        } else {
            EXPECT_TRUE(p.sequence == seen->second || p.sequence == (seen->second + 1) % 16)
                << "address " << p.address << ": " << seen->second << " then " << p.sequence;
        }
        last_sequence[p.address] = p.sequence;
    }
    for (std::size_t seat = 1; seat <= SEATS.size(); ++seat) {
        const std::vector<Packet> answers = packets_in(medium.from[seat]);
        EXPECT_FALSE(answers.empty());
        for (const Packet &p : answers) {
            EXPECT_EQ(p.address, SEATS[seat - 1].address) << "port " << seat;
            EXPECT_TRUE(p.type == TYPE_ACK || p.type == TYPE_RESPONSE) << "port " << seat;
        }
    }
}

// What the caller-buffer slave makes of the echo of its own answer: the
// master's side is played by the test through the bus's first port.
std::vector<std::string> buffer_slave_deliveries(bool keep_echo) {
    relay bus(echo_bus(2, 0));
    bus.start();
    const int master = klov::line::open_raw(bus.device(0));
    std::vector<std::string> extra{"--deliveries", "2"};
    if (keep_echo) {
        extra.push_back("--keep-echo");
    }
    std::unique_ptr<child> slave = start_slave(bus, 1, 4, extra);
    EXPECT_TRUE(pump({slave.get()}, [&] { return slave->said("ready"); }));
    const auto send = [&](const Bytes &payload, std::int32_t sequence) {
        std::array<std::uint8_t, KLOV_PACKET_MAX> packet{};
        const std::int32_t n =
            klov_make_packet(9, TYPE_DATA, sequence, payload.data(), static_cast<std::int32_t>(payload.size()),
                             packet.data(), KLOV_PACKET_MAX);
        klov::line::write_all(master, std::span(packet.data(), static_cast<std::size_t>(n)));
    };
    send({0x51, 0x52, 0x53}, 1);
    EXPECT_TRUE(pump({slave.get()}, [&] { return slave->values("delivered").size() >= 1; }));
    // A second packet once the answer is in, as a master sends it, which a
    // slave that discarded its echo delivers next.
    if (!keep_echo) {
        Bytes heard;
        const auto answered = [&] {
            for (const Packet &p : packets_in(heard)) {
                if (p.type == TYPE_RESPONSE) return true;
            }
            return false;
        };
        const auto give_up = std::chrono::steady_clock::now() + klov::proc::GUARD;
        while (!answered() && std::chrono::steady_clock::now() < give_up) {
            pollfd entry{master, POLLIN, 0};
            if (poll(&entry, 1, 100) == 1) {
                std::array<std::uint8_t, 256> chunk{};
                const ssize_t n = read(master, chunk.data(), chunk.size());
                heard.insert(heard.end(), chunk.begin(), chunk.begin() + std::max<ssize_t>(n, 0));
            }
        }
        EXPECT_TRUE(answered());
        send({0x61, 0x62}, 2);
    }
    EXPECT_EQ(finish(*slave), 0);
    close(master);
    bus.stop();
    return slave->values("delivered");
}

TEST_F(Bus, CallerBufferSlaveTakesTheEchoOfItsAnswerForDataUnlessItDiscardsIt) {
    const Bytes first{0x51, 0x52, 0x53};
    const Bytes second{0x61, 0x62};
    // klov_validate_data accepts TYPE_RESPONSE: the echo of the answer (the
    // payload reversed, addressed to this slave) comes back as new data.
    EXPECT_EQ(buffer_slave_deliveries(true),
              (std::vector<std::string>{payload_hash(first), payload_hash(klov::e2e::answer_to(first))}));
    // Discarding the bytes it sent, the slave delivers only what the master sent.
    EXPECT_EQ(buffer_slave_deliveries(false), (std::vector<std::string>{payload_hash(first), payload_hash(second)}));
}

}  // namespace
