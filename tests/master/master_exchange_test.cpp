// The master's exchange through the exported functions: transmission,
// acceptance of replies, retransmission and its counting, sequence numbers,
// and the packets built for the caller.
#include <klov32.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "link/timer.hpp"
#include "master/master.hpp"
#include "master/packet_helpers.hpp"
#include "state.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

using Kind = PortCall::Kind;
master::master_record &master_state = state.master_state;

constexpr std::int32_t kPort = 3;

// send and poll use the same port, and poll hands over buffer and length of the fixture. Calling
// SetUp again inside a loop does not reset these two, so tests that expect the 77 after an
// accepted reply set it again themselves.
class MasterExchange : public LibraryTest {
protected:
    // An empty payload goes out with length 0, in which case data() may well be null.
    std::int32_t send(std::int32_t address, std::uint32_t timeout, std::int32_t retries, const Bytes &payload = {}) {
        return klov_send_data(kPort, address, timeout, retries, payload.data(),
                              static_cast<std::int32_t>(payload.size()));
    }
    std::int32_t poll() {
        return klov_get_response(kPort, buffer.data(), &length, static_cast<std::int32_t>(buffer.size()));
    }

    std::array<std::uint8_t, KLOV_PACKET_MAX> buffer{};
    // 77 is a marker and no real length: as long as it stands, no reply was accepted.
    std::int32_t length = 77;
};

// The comparison covers the order as well as the contents: both flushes have to come before the
// write. In the packet, 05 is the address and 11 holds sequence number 1 in its high half and
// TYPE_DATA in its low half.
TEST_F(MasterExchange, FirstSendAfterLoadFlushesBothQueuesThenWritesTheExactPacket) {
    ASSERT_EQ(send(5, 500, 0), 1);
    const std::vector<PortCall> expected{
        {Kind::Flush, kPort, 0, {}},
        {Kind::Flush, kPort, 1, {}},
        {Kind::Write, kPort, 8, hex("10 02 05 11 CE 1B 10 03")},
    };
    EXPECT_EQ(port.calls, expected);
    EXPECT_EQ(state.link_timer.limit_ms, 500u);
}

// The send leaves tries_left at retries + 1. Each expiry takes one off and retransmits as long as
// something remains. With 2 retries it goes 3, 2, 1 with a result of 0 for the two
// retransmissions, then to 0 with -1, after three writes in all.
TEST_F(MasterExchange, RetransmissionTableForRetriesZeroOneAndTwo) {
    struct Case {
        std::int32_t retries;
        std::uint32_t tries_left_after_send;
        std::vector<std::int32_t> results_at_expiries;
    };
    const std::vector<Case> cases{
        {0, 1, {-1}},
        {1, 2, {0, -1}},
        {2, 3, {0, 0, -1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("retries " + std::to_string(c.retries));
        SetUp();
        clock.now = 1000;
        ASSERT_EQ(send(5, 500, c.retries, hex("61 62 63")), 1);
        EXPECT_EQ(master_state.tries_left, c.tries_left_after_send);
        const Bytes first = port.writes().at(0);

        std::uint32_t last_transmission = 1000;
        std::vector<std::int32_t> results;
        for (std::size_t i = 0; i < c.results_at_expiries.size(); ++i) {
            const std::size_t writes_before = port.writes().size();
            // The timeout has to be exceeded, not just reached: with a start at 1000, tick 1500
            // still gives 0 and tick 1501 expires.
            clock.now = last_transmission + 500;
            EXPECT_EQ(poll(), 0) << "no expiry at exactly the timeout";
            EXPECT_EQ(port.writes().size(), writes_before);
            clock.now = last_transmission + 501;
            results.push_back(poll());
            // A retransmission starts the timer again, so the next expiry counts from here: after
            // 1501 it comes at 2002. The last expiry writes nothing and leaves the start as it
            // was.
            if (port.writes().size() > writes_before) last_transmission = clock.now;
        }
        EXPECT_EQ(results, c.results_at_expiries);
        EXPECT_EQ(poll(), -1) << "the timer stays expired";
        EXPECT_EQ(master_state.tries_left, 0u);

        const std::vector<Bytes> writes = port.writes();
        EXPECT_EQ(writes.size(), static_cast<std::size_t>(c.retries + 1));
        for (const Bytes &w : writes) EXPECT_EQ(w, first) << "retransmitted byte for byte";
        // Every transmission, repeated or not, flushes both queues first.
        EXPECT_EQ(port.count(Kind::Flush), 2 * writes.size());
        EXPECT_EQ(klov_get_retries(0), c.retries);
        EXPECT_EQ(length, 77);
    }
}

// Retries of -1 make tries_left -1 + 1 = 0. The packet is sent and its timer runs, but the
// exchange does not count as pending, so the expiry gives -1 at once and another send is not
// refused.
TEST_F(MasterExchange, RetriesMinusOneSendsOnceAndLeavesNothingPending) {
    ASSERT_EQ(send(5, 500, -1), 1);
    EXPECT_EQ(master_state.tries_left, 0u);
    clock.now = 500;
    EXPECT_EQ(poll(), 0);
    clock.now = 501;
    EXPECT_EQ(poll(), -1);
    EXPECT_EQ(port.writes().size(), 1u) << "never retransmitted";
    EXPECT_EQ(klov_get_retries(0), 0);

    // Nothing is pending, so the next exchange starts at once, and its reply
    // ends it with 1 before the timer expires.
    ASSERT_EQ(send(5, 500, -1), 1);
    EXPECT_EQ(sequence_of(port.writes().at(1)), 2);
    port.feed(packet(5, TYPE_ACK, 2));
    EXPECT_EQ(poll(), 1);
    EXPECT_EQ(length, 0);
}

// Here -2 + 1 is -1, which as an unsigned number is 0xFFFFFFFF. Three expiries bring it down to
// 0xFFFFFFFC.
TEST_F(MasterExchange, RetriesMinusTwoAllowsTwoToThe32MinusOneTransmissions) {
    ASSERT_EQ(send(5, 100, -2), 1);
    EXPECT_EQ(master_state.tries_left, 0xFFFFFFFFu);
    for (int expiry = 1; expiry <= 3; ++expiry) {
        // One tick more than the timeout of 100. Since each poll retransmits and restarts the
        // timer, the same step works for every round.
        clock.now += 101;
        EXPECT_EQ(poll(), 0);
    }
    EXPECT_EQ(port.writes().size(), 4u);
    EXPECT_EQ(master_state.tries_left, 0xFFFFFFFCu);
    EXPECT_EQ(klov_get_retries(0), 3);
}

// Each row puts the library in a state with arrange, makes one call with act and then checks the
// result and what the call changed. The writes and the timer are compared with their values after
// arrange, so the preparing send does not count.
TEST_F(MasterExchange, StateTable) {
    // The assertion needs a function without a result, which is why this is a lambda around send.
    // The number of tries left afterwards is retries + 1.
    auto pending = [this](std::int32_t retries) { ASSERT_EQ(send(5, 500, retries), 1); };
    struct Case {
        const char *name;
        std::function<void()> arrange;
        std::function<std::int32_t()> act;
        std::int32_t result;
        std::uint32_t tries_left;
        std::size_t writes;
        std::int32_t retry_count;
        // True when the call started the timer, which only a transmission does. A refused send, an
        // accepted reply and a built packet leave it alone.
        bool timer_touched;
    };
    std::array<std::uint8_t, KLOV_PACKET_MAX> out{};
    const std::vector<Case> cases{
        {"none pending, send_data built, retries 2", [] {}, [this] { return send(5, 500, 2); }, 1, 3, 1, 0, true},
        {"none pending, send_data built, retries -1", [] {}, [this] { return send(5, 500, -1); }, 1, 0, 1, 0, true},
        {"none pending, send_data refused by the builder", [] {}, [this] { return send(5, 500, 2, filled(255, 0x41)); },
         0, 0, 0, 0, false},
        {"pending, send_data", [&] { pending(2); }, [this] { return send(9, 100, 0, hex("01")); }, 0, 3, 0, 0, false},
        {"pending, reply accepted",
         [&] {
             pending(2);
             port.feed(packet(5, TYPE_ACK, 1));
         },
         [this] { return poll(); }, 1, 0, 0, 0, false},
        {"none pending, reply accepted (ACK from 255 with sequence 0 after load)",
         [this] { port.feed(packet(255, TYPE_ACK, 0)); }, [this] { return poll(); }, 1, 0, 0, 0, false},
        {"pending, no reply, timer not expired",
         [&] {
             pending(2);
             clock.now = 500;
         },
         [this] { return poll(); }, 0, 3, 0, 0, false},
        {"none pending, no reply, timer not expired",
         [&] {
             // The packet is on its way and the timer runs, yet tries_left is 0: this is how a row
             // gets a running timer with nothing pending.
             pending(-1);
             clock.now = 500;
         },
         [this] { return poll(); }, 0, 0, 0, 0, false},
        {"pending with tries_left 2, timer expired",
         [&] {
             pending(1);
             clock.now = 501;
         },
         [this] { return poll(); }, 0, 1, 1, 1, true},
        {"pending with tries_left 1, timer expired",
         [&] {
             pending(0);
             clock.now = 501;
         },
         [this] { return poll(); }, -1, 0, 0, 0, false},
        {"none pending, timer expired", [this] { clock.now = 1; }, [this] { return poll(); }, -1, 0, 0, 0, false},
        {"pending, master_build_packet", [&] { pending(2); },
         [&] { return klov_master_build_packet(kPort, 5, 500, 2, nullptr, 0, out.data()); }, 8, 0, 0, 0, false},
        {"none pending, master_build_packet", [] {},
         [&] { return klov_master_build_packet(kPort, 5, 500, 2, nullptr, 0, out.data()); }, 8, 0, 0, 0, false},
        {"pending, get_retries", [&] { pending(2); }, [] { return klov_get_retries(0); }, 0, 3, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange();
        const std::size_t writes_before = port.writes().size();
        // Copied by value, since the call under test changes the timer in place.
        const link::timer_record timer_before = state.link_timer;
        EXPECT_EQ(c.act(), c.result);
        EXPECT_EQ(master_state.tries_left, c.tries_left);
        EXPECT_EQ(port.writes().size() - writes_before, c.writes);
        EXPECT_EQ(klov_get_retries(0), c.retry_count);
        // Either field is enough. A first send at tick 0 keeps the start at 0 and changes only the
        // limit, while a retransmission keeps the limit and changes only the start.
        const bool touched = state.link_timer.start_tick != timer_before.start_tick ||
                             state.link_timer.limit_ms != timer_before.limit_ms;
        EXPECT_EQ(touched, c.timer_touched);
    }
}

// A reply is accepted only if the checksum, the address, the sequence number and the type are
// right and the payload fits. A payload that fits reaches the buffer even when the reply is then
// dropped for its address, sequence number or type, so callers may use the buffer only after a
// result of 1.
TEST_F(MasterExchange, AcceptanceTable) {
    const Bytes request = hex("70 69 6E 67");
    struct Case {
        const char *name;
        // Gets the packet that was sent, so that one row can return exactly that packet as an echo
        // on the line.
        std::function<Bytes(const Bytes &sent)> reply;
        std::int32_t buffer_size;
        std::int32_t result;
        std::int32_t length;
        Bytes buffer_start;  // empty: buffer untouched
    };
    const Bytes ab = hex("AB CD");
    const std::vector<Case> cases{
        {"ACK from the selected address with the current sequence",
         [](const Bytes &) { return packet(5, TYPE_ACK, 1); },
         16,
         1,
         0,
         {}},
        {"RESPONSE with payload", [](const Bytes &) { return packet(5, TYPE_RESPONSE, 1, hex("4F 4B")); }, 16, 1, 2,
         hex("4F 4B")},
        {"payload exactly as long as the buffer size",
         [](const Bytes &) { return packet(5, TYPE_RESPONSE, 1, filled(8, 0x33)); }, 8, 1, 8, filled(8, 0x33)},
        {"another address", [&](const Bytes &) { return packet(6, TYPE_RESPONSE, 1, ab); }, 16, 0, 77, ab},
        {"another sequence number", [&](const Bytes &) { return packet(5, TYPE_RESPONSE, 2, ab); }, 16, 0, 77, ab},
        {"TYPE_DATA: the master's own packet coming back", [](const Bytes &sent) { return sent; }, 16, 0, 77, request},
        {"TYPE_INIT", [&](const Bytes &) { return packet(5, TYPE_INIT, 1, ab); }, 16, 0, 77, ab},
        {"type code 4", [&](const Bytes &) { return packet(5, 4, 1, ab); }, 16, 0, 77, ab},
        {"type code 15", [&](const Bytes &) { return packet(5, 15, 1, ab); }, 16, 0, 77, ab},
        {"payload one byte longer than the buffer size",
         [](const Bytes &) { return packet(5, TYPE_RESPONSE, 1, filled(9, 0x33)); },
         8,
         0,
         77,
         {}},
        {"fails the checksum test",
         [&](const Bytes &) { return corrupted(packet(5, TYPE_RESPONSE, 1, ab)); },
         16,
         0,
         77,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_EQ(send(5, 500, 2, request), 1);
        const Bytes sent = port.writes().at(0);
        port.feed(c.reply(sent));
        // The timer has expired as well: a dropped reply is followed by the
        // retransmission in the same call, an accepted one is not.
        clock.now = 501;
        // Larger than the buffer size of 8 that some rows pass, so a copy beyond the stated size
        // would show inside the buffer and not only at its guards.
        Guarded guarded(16);
        std::int32_t len = 77;
        EXPECT_EQ(klov_get_response(kPort, guarded.data(), &len, c.buffer_size), c.result);
        EXPECT_EQ(len, c.length);
        if (c.buffer_start.empty()) {
            EXPECT_TRUE(guarded.untouched());
        } else {
            EXPECT_EQ(guarded.prefix(c.buffer_start.size()), c.buffer_start);
            // The byte right behind the payload still has its fill value, so no more than the
            // payload was copied.
            EXPECT_EQ(guarded.contents().at(c.buffer_start.size()), Guarded::kFillByte);
        }
        EXPECT_TRUE(guarded.canaries_intact());
        EXPECT_EQ(port.writes().size(), c.result == 1 ? 1u : 2u);
        // The send with 2 retries left 3. An accepted reply clears it to 0, and the retransmission
        // after a dropped one takes it to 2.
        EXPECT_EQ(master_state.tries_left, c.result == 1 ? 0u : 2u);
    }
}

// Neither an accepted reply nor a failed exchange changes the expected address and sequence
// number. The same reply is therefore accepted again until the next packet moves the number from 1
// to 2.
TEST_F(MasterExchange, LateAndDuplicateRepliesMatchUntilTheNextPacketIsBuilt) {
    struct Case {
        const char *name;
        bool exchange_fails;
        bool next_by_build_packet;
        // Only the last case gives -1. There the timer ran out with the failed exchange, and
        // master_build_packet does not start it again. send_data does, and in the duplicate cases
        // the clock has not moved.
        std::int32_t stale_reply_after_next_build;
    };
    const std::vector<Case> cases{
        {"duplicate reply, then send_data", false, false, 0},
        {"duplicate reply, then master_build_packet", false, true, 0},
        {"late reply after -1, then send_data", true, false, 0},
        {"late reply after -1, then master_build_packet", true, true, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const Bytes reply = packet(5, TYPE_RESPONSE, 1, hex("11 22"));
        ASSERT_EQ(send(5, 500, 0), 1);
        if (c.exchange_fails) {
            clock.now = 501;
            ASSERT_EQ(poll(), -1);
        } else {
            port.feed(reply);
            ASSERT_EQ(poll(), 1);
        }
        // Nothing is pending now, and the same reply still matches.
        port.feed(reply);
        // The accepted reply above may have set it to 2 already, so it is put back to show that
        // this poll writes it.
        length = 77;
        EXPECT_EQ(poll(), 1);
        EXPECT_EQ(length, 2);

        std::array<std::uint8_t, KLOV_PACKET_MAX> out{};
        if (c.next_by_build_packet) {
            ASSERT_EQ(klov_master_build_packet(kPort, 5, 0, 0, nullptr, 0, out.data()), 8);
        } else {
            ASSERT_EQ(send(5, 500, 0), 1);
        }
        port.feed(reply);
        length = 77;
        EXPECT_EQ(poll(), c.stale_reply_after_next_build);
        EXPECT_EQ(length, 77);
    }
}

// One record of the traffic log, composed here independently of the log
// code: the fake clock's local time is 00:00:00.000.
std::string record(bool tx, const Bytes &frame_bytes) {
    // Stops at the first 0, as the raw-text field does, while the list below still names all
    // bytes.
    std::string raw;
    for (std::uint8_t b : frame_bytes) {
        if (b == 0) break;
        raw.push_back(static_cast<char>(b));
    }
    std::string list;
    for (std::uint8_t b : frame_bytes) {
        char entry[8];
        std::snprintf(entry, sizeof entry, "%+04d|", static_cast<int>(static_cast<std::int8_t>(b)));
        list += entry;
    }
    // Ample for the short frames used here. A frame of 512 bytes without a 0 would also fit, with
    // 3119 characters.
    char line[4096];
    std::snprintf(line, sizeof line,
                  tx ? "Time=00:00:00.000 Tx=%-30s TxBytes= %-20s BytesSent=%-4d\n"
                     : "Time=00:00:00.000 Rx=%-30s RxBytes= %-20s BytesRecd=%-4d\n",
                  raw.c_str(), list.c_str(), static_cast<int>(frame_bytes.size()));
    return line;
}

// The bodies are logged before they are judged, so those that fail the checksum or come from
// another address have records too. An empty body gives a record with length 0, whereas bytes that
// form no body at all give none.
TEST_F(MasterExchange, EveryReceivedBodyIsLoggedAsRxWhateverItHolds) {
    TempDir dir;
    // The temporary directory exists already, so the log is on from the first send.
    set_log_directory(dir.path());
    ASSERT_EQ(send(5, 500, 2), 1);
    const Bytes sent = port.writes().at(0);

    struct Arrival {
        const char *name;
        Bytes line_bytes;
        Bytes logged_body;  // empty with logged false: nothing to log
        bool logged;
        std::int32_t result;
    };
    const Bytes bad = corrupted(packet(6, TYPE_RESPONSE, 1, hex("41 42")));
    // The accepted reply comes last because it ends the exchange. In the row with the DLE check
    // byte the line carries that byte twice, and the record has to show it once.
    const std::vector<Arrival> arrivals{
        {"fails the checksum test", bad, body_of(bad), true, 0},
        {"another address", packet(6, TYPE_ACK, 1), body_of(packet(6, TYPE_ACK, 1)), true, 0},
        {"an empty body", hex("10 02 10 03"), {}, true, 0},
        {"noise without a body", hex("41 42 43"), {}, false, 0},
        {"a body whose check byte is DLE, logged undoubled", packet(1, TYPE_DATA, 1, hex("67 38")),
         hex("01 11 67 38 10 3E"), true, 0},
        {"the accepted reply", packet(5, TYPE_ACK, 1), body_of(packet(5, TYPE_ACK, 1)), true, 1},
    };
    // The send itself is logged too, so the file begins with its Tx record.
    std::string expected = record(true, sent);
    for (const Arrival &a : arrivals) {
        SCOPED_TRACE(a.name);
        port.feed(a.line_bytes);
        EXPECT_EQ(poll(), a.result);
        if (a.logged) expected += record(false, a.logged_body);
    }
    // Comparing the whole file at the end also proves the order of the records and that the noise
    // added nothing.
    EXPECT_EQ(read_file(dir.path() + "/KLOV.LOG").value_or("<no log file>"), expected);
}

// The number lies in 4 bits and is kept for each address. The first packet after a fresh start has
// 1, the fifteenth 15, the sixteenth 0 and the seventeenth 1 again.
TEST_F(MasterExchange, SequenceNumbersAdvancePerAddressAndWrapPast15) {
    std::vector<int> to_5;
    std::vector<int> to_6;
    for (int i = 1; i <= 17; ++i) {
        // With retries of -1 nothing stays pending; otherwise the second send would be refused.
        ASSERT_EQ(send(5, 500, -1), 1);
        to_5.push_back(sequence_of(port.writes().back()));
        // The packets to address 6 are mixed in at uneven distances. A counter shared by all
        // addresses would show as gaps in both lists.
        if (i == 3 || i == 8 || i == 16) {
            ASSERT_EQ(send(6, 500, -1), 1);
            to_6.push_back(sequence_of(port.writes().back()));
        }
    }
    EXPECT_EQ(to_5, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1}));
    EXPECT_EQ(to_6, (std::vector<int>{1, 2, 3}));
    // The table holds the number used last, not the next one: 17 sends leave 1.
    EXPECT_EQ(master_state.sequence_table[5], 1);
    EXPECT_EQ(master_state.sequence_table[6], 3);
}

// The builder advances the number before it refuses the payload. The refused packet used 2, so the
// next one that goes out has 3, and a gap in the numbers is normal.
TEST_F(MasterExchange, RefusedBuildSendsNothingLeavesNothingPendingAndSkipsASequenceNumber) {
    ASSERT_EQ(send(5, 500, -1), 1);
    // Removes the calls of the first send, so that the list shows only what the refused one does
    // and writes().at(0) below is the new packet.
    port.calls.clear();
    EXPECT_EQ(send(5, 500, 3, filled(255, 0x41)), 0);
    EXPECT_TRUE(port.calls.empty());
    EXPECT_EQ(master_state.tries_left, 0u);
    EXPECT_EQ(master_state.address, 5);
    EXPECT_EQ(master_state.sequence_table[5], 2);
    EXPECT_EQ(master_state.tx_length, -1);

    ASSERT_EQ(send(5, 500, 3), 1);
    EXPECT_EQ(port.writes().at(0), packet(5, TYPE_DATA, 3));
}

// The second send differs in address, timeout, retries and payload, so any part of it that got
// into the record would be noticed.
TEST_F(MasterExchange, SendDataWhilePendingChangesNothingAndTheExchangeGoesOn) {
    clock.now = 40;
    ASSERT_EQ(send(5, 500, 2, hex("01 02")), 1);
    const Bytes first = port.writes().at(0);
    // Copies, because master_state and the timer are the live records and would otherwise be
    // compared with themselves.
    const master::master_record before = master_state;
    const link::timer_record timer_before = state.link_timer;
    port.calls.clear();
    // Moved away from the start at 40, so that a timer restarted by the refused call would have a
    // different start tick.
    clock.now = 300;

    EXPECT_EQ(send(9, 100, 0, hex("03")), 0);
    EXPECT_TRUE(port.calls.empty());
    EXPECT_EQ(master_state.address, before.address);
    EXPECT_EQ(master_state.tries_left, before.tries_left);
    EXPECT_EQ(master_state.sequence_table, before.sequence_table);
    EXPECT_EQ(master_state.tx_packet, before.tx_packet);
    EXPECT_EQ(master_state.tx_length, before.tx_length);
    EXPECT_EQ(state.link_timer.start_tick, timer_before.start_tick);
    EXPECT_EQ(state.link_timer.limit_ms, timer_before.limit_ms);

    // 40 + 500 is 540, so 541 is the first tick at which the original timeout has passed. The
    // retransmission must carry the first payload.
    clock.now = 541;
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(port.writes(), (std::vector<Bytes>{first}));
}

// 511 is 0x1FF and gives 255, and 0x12345 gives 0x45. The reply from the reduced address has to be
// accepted, which would fail if the full number were kept for the comparison.
TEST_F(MasterExchange, AddressIsReducedToItsLow8BitsAndRepliesAreMatchedAgainstThat) {
    struct Case {
        std::int32_t given;
        std::int32_t selected;
    };
    const std::vector<Case> cases{{256, 0}, {-1, 255}, {511, 255}, {INT32_MIN, 0}, {0x12345, 0x45}};
    for (const Case &c : cases) {
        SCOPED_TRACE("address " + std::to_string(c.given));
        SetUp();
        ASSERT_EQ(send(c.given, 500, 0), 1);
        EXPECT_EQ(master_state.address, c.selected);
        EXPECT_EQ(port.writes().at(0), packet(c.selected, TYPE_DATA, 1));
        port.feed(packet(c.selected, TYPE_ACK, 1));
        EXPECT_EQ(poll(), 1);
    }
}

// The packet goes out on port 3 and the poll names port 4. The exchange does not remember its
// port, so a caller that changes ports between the calls also moves the retransmission.
TEST_F(MasterExchange, GetResponsePollsAndRetransmitsOnThePortItIsGiven) {
    ASSERT_EQ(send(5, 500, 1), 1);
    port.calls.clear();
    const Bytes other = packet(6, TYPE_ACK, 1);
    // A reply from another address is dropped, so the same call reads from the port and then goes
    // on to retransmit. Both kinds of access are thus checked with one poll.
    port.feed(other);
    clock.now = 501;
    EXPECT_EQ(klov_get_response(4, buffer.data(), &length, KLOV_PACKET_MAX), 0);
    ASSERT_FALSE(port.calls.empty());
    for (const PortCall &call : port.calls) EXPECT_EQ(call.port, 4);
    // The bytes are read one at a time, with one read call for each byte that waited.
    EXPECT_EQ(port.count(Kind::Read), other.size());
    EXPECT_EQ(port.writes().size(), 1u) << "the retransmission went out on port 4";
}

// Each of the two exchanges retransmits once and then fails, and the final expiry does not count.
// The sum is therefore 2, and starting a new exchange does not clear it.
TEST_F(MasterExchange, GetRetriesCountsAcrossExchangesAndResetsWithAnyNonZeroFlag) {
    for (int exchange = 0; exchange < 2; ++exchange) {
        ASSERT_EQ(send(5, 10, 1), 1);
        clock.now += 11;
        ASSERT_EQ(poll(), 0);
        clock.now += 11;
        ASSERT_EQ(poll(), -1);
    }
    EXPECT_EQ(klov_get_retries(0), 2);
    EXPECT_EQ(klov_get_retries(0), 2) << "reading does not reset";
    // With a flag other than 0 the result is 1 and not the count, so a caller has to read the
    // count with 0 before resetting it.
    EXPECT_EQ(klov_get_retries(7), 1);
    EXPECT_EQ(klov_get_retries(0), 0);
    EXPECT_EQ(klov_get_retries(-1), 1);
}

TEST_F(MasterExchange, BuildPacketGivesTheBytesSendDataWouldSend) {
    // An empty payload, plain text, bytes equal to DLE that have to be doubled, and the longest
    // payload allowed.
    const std::vector<Bytes> payloads{{}, hex("68 65 6C 6C 6F"), hex("10 10 02 10 03"), filled(KLOV_PAYLOAD_MAX, 0x41)};
    for (const Bytes &payload : payloads) {
        SCOPED_TRACE(to_hex(payload));
        SetUp();
        Guarded out(KLOV_PACKET_MAX);
        const std::int32_t n = klov_master_build_packet(kPort, 7, 500, 2, payload.data(),
                                                        static_cast<std::int32_t>(payload.size()), out.data());
        EXPECT_TRUE(port.calls.empty()) << "nothing is sent";
        EXPECT_TRUE(out.canaries_intact());
        // The build used up a sequence number. Starting afresh gives the send the same number 1;
        // without it the two packets would differ.
        SetUp();
        ASSERT_EQ(send(7, 500, 2, payload), 1);
        ASSERT_EQ(n, static_cast<std::int32_t>(port.writes().at(0).size()));
        EXPECT_EQ(out.prefix(static_cast<std::size_t>(n)), port.writes().at(0));
    }
}

// Building a packet for the caller selects its address and number for later replies and gives up
// the exchange under way. The stored packet and the timer stay as they were, so a later poll still
// sees the old timer run out.
TEST_F(MasterExchange, BuildPacketEndsThePendingExchangeAndAdvancesTheSequence) {
    clock.now = 20;
    ASSERT_EQ(send(5, 500, 3), 1);
    const auto tx_packet = master_state.tx_packet;
    const link::timer_record timer_before = state.link_timer;
    std::array<std::uint8_t, KLOV_PACKET_MAX> out{};

    ASSERT_EQ(klov_master_build_packet(kPort, 5, 0, 0, nullptr, 0, out.data()), 8);
    EXPECT_EQ(sequence_of(Bytes(out.begin(), out.begin() + 8)), 2);
    // Built twice to show that each call uses up a number although nothing was sent.
    ASSERT_EQ(klov_master_build_packet(kPort, 5, 0, 0, nullptr, 0, out.data()), 8);
    EXPECT_EQ(sequence_of(Bytes(out.begin(), out.begin() + 8)), 3);
    EXPECT_EQ(master_state.tries_left, 0u);
    EXPECT_EQ(master_state.tx_packet, tx_packet) << "the last exchange's packet is kept";
    EXPECT_EQ(state.link_timer.start_tick, timer_before.start_tick);
    EXPECT_EQ(state.link_timer.limit_ms, timer_before.limit_ms);

    // Only a reply to the packet just built matches; the abandoned exchange
    // is never retransmitted and fails when its timer runs out.
    port.feed(packet(5, TYPE_ACK, 1));
    EXPECT_EQ(poll(), 0);
    port.feed(packet(5, TYPE_ACK, 3));
    EXPECT_EQ(poll(), 1);
    // The timer still counts from the send at tick 20 with 500 ms, so 521 is past it. With nothing
    // pending this gives -1 and no retransmission, although 3 retries were asked for.
    clock.now = 521;
    EXPECT_EQ(poll(), -1);
    EXPECT_EQ(port.writes().size(), 1u);

    ASSERT_EQ(send(5, 500, 0), 1) << "send_data is accepted at once";
    // 1 went to the first send and 2 and 3 to the built packets, so 4 is next.
    EXPECT_EQ(sequence_of(port.writes().at(1)), 4);
}

}  // namespace
}  // namespace klov::testing
