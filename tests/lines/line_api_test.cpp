// The per-line interface over the fake tty32 port and over transports of
// the test's own joined in memory: lines independent of each other and of
// the default context, the reason of every failure from a real cause, the
// events of an exchange, and the kinds of the caller-buffer slave.
#include <klov32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/fakes.hpp"

namespace klov::testing {
namespace {

// One end of a line joined in memory to another: what one end writes
// arrives in the other's receive queue, unless the line loses it.
struct MemoryEnd {
    // Bytes that have arrived and were not read yet, oldest first. Tests also put bytes here
    // directly to play a far end.
    std::deque<std::uint8_t> received;
    MemoryEnd *peer = nullptr;
    // Once set, the four operations that touch the port fail as if the device had gone. The bytes
    // already queued stay where they are.
    bool lost = false;
    // Decides, per packet written, whether the line loses it.
    std::function<bool(const Bytes &)> loses;
    // Runs while the end waits: the test's stand-in for the time passing
    // and the far end acting meanwhile.
    std::function<void(std::int32_t)> while_waiting;
    // Each write as one element, in order, including the packets that loses then discards, so it
    // shows what was sent and not what arrived.
    std::vector<Bytes> written;
};

// Negative means the device is gone, which is different from 0 for an empty queue. mem_wait passes
// the same distinction on.
std::int32_t KLOV32_CALL mem_available(void *io) {
    auto *end = static_cast<MemoryEnd *>(io);
    return end->lost ? -1 : static_cast<std::int32_t>(end->received.size());
}
// Hands over one byte per call in a 32-bit cell. The result is 0 both for an empty queue and for a
// lost device, so only mem_available tells the two apart.
std::int32_t KLOV32_CALL mem_read(void *io, std::int32_t *cell) {
    auto *end = static_cast<MemoryEnd *>(io);
    if (end->lost || end->received.empty()) return 0;
    *cell = end->received.front();
    end->received.pop_front();
    return 1;
}
// Takes the bytes of one call as one packet, which is what lets loses decide per packet. A packet
// lost on the way still returns its full count: the sender cannot notice the loss and must find
// out by its timer. Without a peer the bytes are only recorded.
std::int32_t KLOV32_CALL mem_write(void *io, const std::uint8_t *data, std::int32_t count) {
    auto *end = static_cast<MemoryEnd *>(io);
    if (end->lost) return -1;
    const Bytes bytes(data, data + count);
    end->written.push_back(bytes);
    if (end->peer != nullptr && !(end->loses && end->loses(bytes))) {
        end->peer->received.insert(end->peer->received.end(), bytes.begin(), bytes.end());
    }
    return count;
}
// Queue 1 is the receive queue and is emptied. For another queue there is nothing to discard,
// because mem_write delivers within the call, so success is reported at once.
std::int32_t KLOV32_CALL mem_flush(void *io, std::int32_t queue) {
    auto *end = static_cast<MemoryEnd *>(io);
    if (end->lost) return -1;
    if (queue == 1) end->received.clear();
    return 0;
}
// Runs the hook at most once, and only when nothing is queued, then reports what is there now. The
// wait itself does not move the clock: a test in which the library waits for an answer needs a
// hook that either delivers bytes or advances the time.
std::int32_t KLOV32_CALL mem_wait(void *io, std::int32_t timeout_ms) {
    auto *end = static_cast<MemoryEnd *>(io);
    if (end->received.empty() && end->while_waiting) end->while_waiting(timeout_ms);
    return mem_available(io);
}

// The functions stand in the order of the members of klov_port_ops. The test end they work on
// comes in as io, the second argument of klov_line_new_custom.
constexpr klov_port_ops kMemoryOps = {mem_available, mem_read, mem_write, mem_flush, mem_wait};

// A copy of a klov_event that owns its bytes, so a test can examine frame and payload long after
// the call that told the observer has returned.
struct Event {
    std::int32_t kind;
    std::int32_t reason;
    std::int32_t address;
    std::int32_t type;
    std::int32_t sequence;
    std::int32_t attempt;
    Bytes frame;
    Bytes payload;
};

// The context is the vector to append to, which must therefore live as long as the observer is
// set. Pointer and length are turned into an owned copy here; a length of 0 gives an empty one.
void KLOV32_CALL record_event(void *context, const klov_event *e) {
    static_cast<std::vector<Event> *>(context)->push_back({e->kind, e->reason, e->address, e->type, e->sequence,
                                                           e->attempt, Bytes(e->frame, e->frame + e->frame_length),
                                                           Bytes(e->payload, e->payload + e->payload_length)});
}

std::size_t count_kind(const std::vector<Event> &events, std::int32_t kind) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [kind](const Event &e) { return e.kind == kind; }));
}

// Builds the expected bytes with the library's own klov_make_packet. A payload of three plain
// bytes gives 11: two to start, address, control byte, payload, two check bytes and two to end.
// Use it only with a payload the builder accepts: a refusal is -1, which would become an enormous
// size in the resize below.
Bytes packet(std::int32_t address, std::int32_t type, std::int32_t sequence, const Bytes &payload = {}) {
    Bytes out(KLOV_PACKET_MAX);
    const std::int32_t n = klov_make_packet(address, type, sequence, payload.data(),
                                            static_cast<std::int32_t>(payload.size()), out.data(), KLOV_PACKET_MAX);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A master line and a slave line joined in memory.
class JoinedLines : public LibraryTest {
protected:
    // Joins the two ends first, so that whatever a line writes has somewhere to go, and then sets
    // the observers. The slave gets address 9, which is why the tests send to 9 and use 8 for a
    // packet meant for somebody else.
    void SetUp() override {
        LibraryTest::SetUp();
        a.peer = &b;
        b.peer = &a;
        master = klov_line_new_custom(&kMemoryOps, &a);
        slave = klov_line_new_custom(&kMemoryOps, &b);
        ASSERT_NE(master, nullptr);
        ASSERT_NE(slave, nullptr);
        klov_line_set_observer(master, record_event, &master_events);
        klov_line_set_observer(slave, record_event, &slave_events);
        klov_line_slave_initialize(slave, 9);
    }
    // Frees whatever the two pointers hold at the end, since some tests replace a line by a new
    // one. The ends and the event vectors are members, so they still exist while the lines are
    // being freed.
    void TearDown() override {
        klov_line_free(master);
        klov_line_free(slave);
    }
    // The slave answers every new payload with the payload reversed.
    void serve() {
        std::uint8_t buffer[KLOV_PACKET_MAX];
        std::int32_t length = 0;
        // Works until the queue is empty, as one call need not consume all of it. The result 1
        // means a new payload, and only that is answered here; a repeat gives 0, because the
        // library answers it from its stored answer. Do not call this with b.lost set and bytes
        // queued: nothing could then be read and the loop would not end.
        while (!b.received.empty()) {
            if (klov_line_get_data(slave, buffer, &length, KLOV_PACKET_MAX) == 1) {
                std::reverse(buffer, buffer + length);
                klov_line_send_response(slave, buffer, length);
            }
        }
    }

    // a is the master's end and b the slave's: a.written holds what the master sent, and
    // b.received what has reached the slave.
    MemoryEnd a, b;
    klov_line *master = nullptr;
    klov_line *slave = nullptr;
    // Filled by record_event through the pointers given in SetUp. Tests that look at one step only
    // clear them first.
    std::vector<Event> master_events, slave_events;
};

TEST_F(JoinedLines, AnExchangeCrossesTheMemoryLine) {
    const Bytes payload = hex("01 02 10 03");
    // Address 9, 100 ms per attempt and 2 retries. The payload contains 0x10, so the exchange also
    // passes through the doubling of that byte in both directions.
    ASSERT_EQ(klov_line_send_data(master, 9, 100, 2, payload.data(), 4), 1);
    // The first data packet a new line sends to an address carries sequence number 1. It is
    // written exactly once, within the send call itself.
    EXPECT_EQ(a.written, std::vector<Bytes>{packet(9, TYPE_DATA, 1, payload)});
    serve();
    std::uint8_t answer[16];
    std::int32_t length = -1;
    ASSERT_EQ(klov_line_get_response(master, answer, &length, sizeof answer), 1);
    // The length starts at -1, so a call that succeeded without setting it could not pass for an
    // answer.
    EXPECT_EQ(to_hex({answer, static_cast<std::size_t>(length)}), "03 10 02 01");
    EXPECT_EQ(klov_line_error(master), KLOV_ERR_NONE);
    EXPECT_EQ(klov_line_get_retries(master, 0), 0);

    // The master's events: sent, received, the answer handed over.
    ASSERT_EQ(master_events.size(), 3u);
    EXPECT_EQ(master_events[0].kind, KLOV_EVENT_SENT);
    EXPECT_EQ(master_events[0].frame, packet(9, TYPE_DATA, 1, payload));
    EXPECT_EQ(master_events[0].address, 9);
    EXPECT_EQ(master_events[0].type, TYPE_DATA);
    EXPECT_EQ(master_events[0].sequence, 1);
    EXPECT_EQ(master_events[1].kind, KLOV_EVENT_RECEIVED);
    EXPECT_EQ(master_events[1].type, TYPE_RESPONSE);
    EXPECT_EQ(master_events[2].kind, KLOV_EVENT_NEW);
    // The slave's: received, new, its answer sent.
    ASSERT_EQ(slave_events.size(), 3u);
    EXPECT_EQ(slave_events[0].kind, KLOV_EVENT_RECEIVED);
    EXPECT_EQ(slave_events[1].kind, KLOV_EVENT_NEW);
    EXPECT_EQ(slave_events[2].kind, KLOV_EVENT_SENT);
    EXPECT_EQ(slave_events[2].type, TYPE_RESPONSE);
}

TEST_F(JoinedLines, EveryEventCarriesItsPayloadWithTheDoublingUndone) {
    // A DLE in the payload, doubled in the packet, single in the event.
    const Bytes payload = hex("01 02 10 03");
    const Bytes answer = hex("03 10 02 01");
    ASSERT_EQ(klov_line_send_data(master, 9, 100, 0, payload.data(), 4), 1);
    serve();
    std::uint8_t buffer[16];
    std::int32_t length = -1;
    ASSERT_EQ(klov_line_get_response(master, buffer, &length, sizeof buffer), 1);
    // Expired without an answer: the stored packet's payload too.
    ASSERT_EQ(klov_line_send_data(master, 9, 0, 0, nullptr, 0), 1);
    a.received.clear();
    // The timer runs out only when more than its span has passed, so with a span of 0 one
    // millisecond is enough. With 0 retries that first expiry also ends the exchange.
    clock.now += 1;
    EXPECT_EQ(klov_line_get_response(master, buffer, &length, sizeof buffer), -1);
    // A damaged frame keeps the bytes between its control byte and its
    // last two.
    b.received.assign({0x10, 0x02, 0x09, 0x21, 0x41, 0x42, 0x00, 0x00, 0x10, 0x03});
    klov_line_get_data(slave, buffer, &length, sizeof buffer);

    // Looks at the first event of a kind, so for the master's SENT it sees the four-byte payload
    // and not the empty packet sent later. A missing event gives a text of its own; an empty
    // string would be taken for the empty payload expected from EXPIRED.
    const auto payload_of = [](const std::vector<Event> &events, std::int32_t kind) {
        const auto e = std::find_if(events.begin(), events.end(), [kind](const Event &x) { return x.kind == kind; });
        return e != events.end() ? to_hex(e->payload) : std::string("no such event");
    };
    EXPECT_EQ(payload_of(master_events, KLOV_EVENT_SENT), "01 02 10 03");
    EXPECT_EQ(payload_of(master_events, KLOV_EVENT_RECEIVED), to_hex(answer));
    EXPECT_EQ(payload_of(master_events, KLOV_EVENT_NEW), to_hex(answer));
    EXPECT_EQ(payload_of(master_events, KLOV_EVENT_EXPIRED), "") << "the empty packet's";
    EXPECT_EQ(payload_of(slave_events, KLOV_EVENT_RECEIVED), "01 02 10 03");
    EXPECT_EQ(payload_of(slave_events, KLOV_EVENT_NEW), "01 02 10 03");
    EXPECT_EQ(payload_of(slave_events, KLOV_EVENT_SENT), to_hex(answer));
    EXPECT_EQ(payload_of(slave_events, KLOV_EVENT_DROPPED), "41 42");
    // The four bytes are the address, the control byte and the two check bytes. The damaged frame
    // meets the limit exactly: its body has six bytes, 09 21 41 42 00 00, and its payload two. A
    // whole packet has its start and end bytes on top.
    for (const auto *events : {&master_events, &slave_events}) {
        for (const Event &e : *events) {
            if (e.payload.empty()) continue;
            // Inside the frame's bytes: the body's, or the packet's with
            // the doubling undone.
            EXPECT_GE(e.frame.size(), e.payload.size() + 4);
        }
    }
}

TEST_F(JoinedLines, InitializeOfAnyAddressIsCompletedByGetResponse) {
    // The initialize counts as an exchange like a data packet: it has a timeout and retries, and
    // stays pending until klov_line_get_response takes the acknowledgement.
    ASSERT_EQ(klov_line_send_init(master, 9, 100, 1), 1);
    EXPECT_EQ(a.written, std::vector<Bytes>{packet(9, TYPE_INIT, 0)});
    serve();
    EXPECT_EQ(klov_line_packet_kind(slave), KLOV_EVENT_INIT);
    std::int32_t length = -1;
    // A NULL buffer is accepted because its size is given as 0. The length pointer is still
    // required and is set to 0 for an answer without payload.
    ASSERT_EQ(klov_line_get_response(master, nullptr, &length, 0), 1);
    EXPECT_EQ(length, 0);
    // The next data packet for that address carries sequence number 1, and
    // the slave takes it as new.
    ASSERT_EQ(klov_line_send_data(master, 9, 100, 1, nullptr, 0), 1);
    EXPECT_EQ(a.written.back(), packet(9, TYPE_DATA, 1));
    serve();
    EXPECT_EQ(klov_line_packet_kind(slave), KLOV_EVENT_NEW);
}

TEST_F(JoinedLines, SendInitIsRefusedWhileAnExchangeIsPending) {
    // Nothing is served in this test, so the data packet stays unanswered and the exchange is
    // still pending when the initialize is tried.
    ASSERT_EQ(klov_line_send_data(master, 9, 100, 1, nullptr, 0), 1);
    EXPECT_EQ(klov_line_send_init(master, 9, 100, 1), 0);
    EXPECT_EQ(klov_line_error(master), KLOV_ERR_BUSY);
    EXPECT_EQ(a.written.size(), 1u) << "nothing more sent";
}

TEST_F(JoinedLines, EventsOnALossyLineAgreeWithTheRetryCount) {
    // The line loses every third packet in each direction.
    int master_packets = 0, slave_packets = 0;
    // The counter goes up for each packet written, lost or not, and numbers 3, 6, 9 and so on are
    // lost. The two directions count separately, so sometimes the data is lost and sometimes only
    // its answer. The latter is what makes the slave see repeats.
    a.loses = [&](const Bytes &) { return ++master_packets % 3 == 0; };
    b.loses = [&](const Bytes &) { return ++slave_packets % 3 == 0; };
    int answered = 0, failed = 0;
    for (int i = 0; i < 40; ++i) {
        const Bytes payload = {static_cast<std::uint8_t>(i)};
        // The send would be refused as busy if the exchange before it had not been ended by its
        // answer or its last expiry, so the assertion also checks that each one was closed.
        ASSERT_EQ(klov_line_send_data(master, 9, 50, 3, payload.data(), 1), 1);
        for (;;) {
            serve();
            std::uint8_t answer[8];
            std::int32_t length = 0;
            const std::int32_t r = klov_line_get_response(master, answer, &length, sizeof answer);
            // Reversing one byte leaves it as it was, so the answer must equal i. A late answer to
            // an earlier exchange would carry a smaller number and be caught here.
            if (r == 1) {
                ++answered;
                EXPECT_EQ(length, 1);
                EXPECT_EQ(answer[0], i);
                break;
            }
            if (r == -1) {
                ++failed;
                EXPECT_EQ(klov_line_error(master), KLOV_ERR_NO_ANSWER);
                break;
            }
            // An attempt has 50 ms, so it expires at the third step, when 60 ms have passed. The
            // far end is served before each look, so an answer that was not lost is found without
            // any waiting.
            clock.now += 20;
        }
    }
    EXPECT_GT(answered, 30);
    // The count runs over all 40 exchanges together, which makes it comparable with the events
    // recorded since the start of the test.
    const auto retries = static_cast<std::size_t>(klov_line_get_retries(master, 0));
    EXPECT_GT(retries, 10u);
    EXPECT_EQ(count_kind(master_events, KLOV_EVENT_RETRANSMITTED), retries);
    // Every expiry either retransmits or ends an exchange that failed.
    EXPECT_EQ(count_kind(master_events, KLOV_EVENT_EXPIRED), retries + static_cast<std::size_t>(failed));
    // Each exchange sends its packet once, and each retry sends it once more. The same sum must
    // come out of the events and of the line's own packet counter below, so a write without an
    // event, or an event without a write, shows.
    EXPECT_EQ(count_kind(master_events, KLOV_EVENT_SENT), 40u + retries);
    EXPECT_EQ(static_cast<std::size_t>(master_packets), 40u + retries);
    EXPECT_EQ(count_kind(master_events, KLOV_EVENT_NEW), static_cast<std::size_t>(answered));
    // Each retransmission's attempt counts up from 1 within its exchange.
    for (std::size_t i = 0; i < master_events.size(); ++i) {
        const Event &e = master_events[i];
        if (e.kind != KLOV_EVENT_RETRANSMITTED) continue;
        EXPECT_GE(e.attempt, 1);
        EXPECT_LE(e.attempt, 3);
        // Guards the index below: a retransmission as the last event would mean its packet was not
        // sent. The pair must be adjacent and agree in attempt and bytes, since a retry repeats
        // the stored packet unchanged.
        ASSERT_LT(i + 1, master_events.size());
        EXPECT_EQ(master_events[i + 1].kind, KLOV_EVENT_SENT);
        EXPECT_EQ(master_events[i + 1].attempt, e.attempt);
        EXPECT_EQ(master_events[i + 1].frame, e.frame);
    }
    // The slave handed every payload over once and answered the rest of
    // the copies from its stored answer.
    const std::size_t received_data =
        count_kind(slave_events, KLOV_EVENT_NEW) + count_kind(slave_events, KLOV_EVENT_REPEAT);
    // The integer division is the exact number of packets lost: of 50 sent, numbers 3 to 48 in
    // steps of three are gone, which is 16, and 34 arrive. Each of those must be told as new or as
    // a repeat.
    EXPECT_EQ(received_data, static_cast<std::size_t>(master_packets - master_packets / 3));
    // It can be more than the answered ones: the slave may have taken a payload whose answers were
    // then all lost, which the master counts as failed.
    EXPECT_GE(count_kind(slave_events, KLOV_EVENT_NEW), static_cast<std::size_t>(answered));
}

TEST_F(JoinedLines, ExchangeWaitsThroughThePortAndReturnsTheAnswer) {
    // The far end answers while the master waits.
    a.while_waiting = [&](std::int32_t) { serve(); };
    const Bytes payload = hex("41 42 43");
    std::uint8_t answer[8];
    std::int32_t length = 0;
    // Send, wait and fetch in one call. The queue is empty at the first wait, so mem_wait runs the
    // hook, serve puts the reversed payload into the master's queue, and the exchange ends without
    // the clock having moved.
    ASSERT_EQ(klov_line_exchange(master, 9, payload.data(), 3, answer, &length, sizeof answer, 100, 2), 1);
    EXPECT_EQ(to_hex({answer, static_cast<std::size_t>(length)}), "43 42 41");
    EXPECT_EQ(klov_line_error(master), KLOV_ERR_NONE);
}

TEST_F(JoinedLines, ExchangeOnASilentLineEndsAfterEveryRetry) {
    // Nobody answers; each wait lets the time it was allowed pass.
    std::vector<std::int32_t> waits;
    // Lets exactly the time pass that the library asked for. Had it asked for 100 and not 101, the
    // timer would still be running afterwards and a further short wait would appear in the list.
    a.while_waiting = [&](std::int32_t ms) {
        waits.push_back(ms);
        clock.now += static_cast<std::uint32_t>(ms);
    };
    clock.now = 1000;
    std::int32_t length = 0;
    EXPECT_EQ(klov_line_exchange(master, 9, nullptr, 0, nullptr, &length, 0, 100, 2), -1);
    EXPECT_EQ(klov_line_error(master), KLOV_ERR_NO_ANSWER);
    // The first packet and two retries, each followed by a wait of its own.
    EXPECT_EQ(a.written.size(), 3u);
    EXPECT_EQ(klov_line_get_retries(master, 0), 2);
    // Three waits of the timer's whole span (more than 100 ms), no spin.
    EXPECT_EQ(waits, (std::vector<std::int32_t>{101, 101, 101}));
}

TEST_F(JoinedLines, ValidateDataTellsInitRepeatAndNewDataApart) {
    struct Case {
        const char *name;
        Bytes bytes;
        std::int32_t result;
        std::int32_t kind;
    };
    // The order of the rows matters, as all of them run on the same slave. The initialize makes
    // sequence 1 new again whatever number it carried itself, and the repeat is one only because
    // the row before it had the same number. A repeat returns 1 as new data does, so a caller must
    // ask klov_line_packet_kind before acting on the payload twice.
    const Case cases[] = {
        {"initialize", packet(9, TYPE_INIT, 5), 1, KLOV_EVENT_INIT},
        {"data, sequence 1", packet(9, TYPE_DATA, 1, {0x61}), 1, KLOV_EVENT_NEW},
        {"the same again", packet(9, TYPE_DATA, 1, {0x61}), 1, KLOV_EVENT_REPEAT},
        {"data, sequence 2", packet(9, TYPE_DATA, 2, {0x62}), 1, KLOV_EVENT_NEW},
        {"for another address", packet(8, TYPE_DATA, 3, {0x63}), 0, KLOV_EVENT_DROPPED},
        {"an acknowledgement", packet(9, TYPE_ACK, 3), 0, KLOV_EVENT_DROPPED},
        {"half a packet", hex("10 02 09"), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buffer = c.bytes;
        buffer.resize(KLOV_PACKET_MAX);
        // The length goes in as the number of bytes received, and is therefore taken from the case
        // and not from the buffer, which has been enlarged to the full packet size.
        std::int32_t length = static_cast<std::int32_t>(c.bytes.size());
        EXPECT_EQ(klov_line_validate_data(slave, buffer.data(), &length, KLOV_PACKET_MAX), c.result);
        EXPECT_EQ(klov_line_packet_kind(slave), c.kind);
    }
    // After the initialize, the answer the master waits for: an
    // acknowledgement with sequence number 0.
    std::uint8_t out[KLOV_PACKET_MAX];
    Bytes init = packet(9, TYPE_INIT, 0);
    std::int32_t length = static_cast<std::int32_t>(init.size());
    ASSERT_EQ(klov_line_validate_data(slave, init.data(), &length, 0), 1);
    // The caller sends these bytes itself: this pair of functions works on the caller's buffer and
    // leaves the port alone. The result is the number of bytes written to out.
    const std::int32_t n = klov_line_build_response(slave, nullptr, 0, out);
    EXPECT_EQ(Bytes(out, out + n), packet(9, TYPE_ACK, 0));
}

// ---- reasons -----------------------------------------------------------

TEST_F(JoinedLines, EveryReasonComesFromItsCause) {
    const Bytes too_long(255, 0x41);
    const Bytes payload = hex("01");
    std::int32_t length = 0;
    std::uint8_t buffer[8];

    // Three refusals for different faults in the same arguments: bytes promised but no pointer, a
    // negative length, and a payload above the limit. They come before anything is written or an
    // exchange begins, as the empty a.written shows.
    EXPECT_EQ(klov_line_send_data(master, 9, 100, 0, nullptr, 3), 0);
    EXPECT_EQ(klov_line_error(master), KLOV_ERR_ARGUMENT);
    EXPECT_EQ(klov_line_send_data(master, 9, 100, 0, payload.data(), -1), 0);
    EXPECT_EQ(klov_line_error(master), KLOV_ERR_ARGUMENT);
    EXPECT_EQ(klov_line_send_data(master, 9, 100, 0, too_long.data(), 255), 0);
    EXPECT_EQ(klov_line_error(master), KLOV_ERR_TOO_LONG);
    EXPECT_TRUE(a.written.empty());

    clock.now = 5000;
    // With no exchange pending this is an error of its own, not an expired timer, however far the
    // clock has moved.
    EXPECT_EQ(klov_line_get_response(master, buffer, &length, sizeof buffer), -1);
    EXPECT_EQ(klov_line_error(master), KLOV_ERR_NOT_PENDING);

    ASSERT_EQ(klov_line_send_data(master, 9, 100, 0, payload.data(), 1), 1);
    EXPECT_EQ(klov_line_error(master), KLOV_ERR_NONE);
    // Neither this refusal nor the one for NULL pointers below harms the exchange under way: the
    // call after them still gives 0, meaning no answer yet.
    EXPECT_EQ(klov_line_send_data(master, 9, 100, 0, payload.data(), 1), 0);
    EXPECT_EQ(klov_line_error(master), KLOV_ERR_BUSY);
    EXPECT_EQ(klov_line_get_response(master, nullptr, nullptr, 0), -1);
    EXPECT_EQ(klov_line_error(master), KLOV_ERR_ARGUMENT);
    EXPECT_EQ(klov_line_get_response(master, buffer, &length, sizeof buffer), 0);
    EXPECT_EQ(klov_line_error(master), KLOV_ERR_NONE);
    // One millisecond more than the timeout, and no retries were allowed, so the next look ends
    // the exchange.
    clock.now += 101;
    EXPECT_EQ(klov_line_get_response(master, buffer, &length, sizeof buffer), -1);
    EXPECT_EQ(klov_line_error(master), KLOV_ERR_NO_ANSWER);

    EXPECT_EQ(klov_line_send_response(slave, too_long.data(), 255), 0);
    EXPECT_EQ(klov_line_error(slave), KLOV_ERR_TOO_LONG);
    EXPECT_EQ(klov_line_build_response(slave, payload.data(), 1, nullptr), 0);
    EXPECT_EQ(klov_line_error(slave), KLOV_ERR_ARGUMENT);

    // The device goes: every call that touches the port says so at once.
    a.lost = true;
    EXPECT_EQ(klov_line_send_data(master, 9, 100, 5, payload.data(), 1), 0);
    EXPECT_EQ(klov_line_error(master), KLOV_ERR_DEVICE_LOST);
    EXPECT_EQ(klov_line_send_data(master, 9, 100, 5, payload.data(), 1), 0)
        << "still lost, and the refused exchange is not pending";
    EXPECT_EQ(klov_line_error(master), KLOV_ERR_DEVICE_LOST);
    // No exchange is pending here either, as in the earlier call that gave KLOV_ERR_NOT_PENDING,
    // but the lost device takes precedence as the reason.
    EXPECT_EQ(klov_line_get_response(master, buffer, &length, sizeof buffer), -1);
    EXPECT_EQ(klov_line_error(master), KLOV_ERR_DEVICE_LOST);
    // The end has no waiting hook and the clock stands still, so the five retries could not run
    // out by time. The call returns only because the lost device ends it.
    EXPECT_EQ(klov_line_exchange(master, 9, payload.data(), 1, buffer, &length, sizeof buffer, 100, 5), -1);
    EXPECT_EQ(klov_line_error(master), KLOV_ERR_DEVICE_LOST);
    b.lost = true;
    EXPECT_EQ(klov_line_get_data(slave, buffer, &length, sizeof buffer), 0);
    EXPECT_EQ(klov_line_error(slave), KLOV_ERR_DEVICE_LOST);
    EXPECT_EQ(klov_line_send_response(slave, payload.data(), 1), 0);
    EXPECT_EQ(klov_line_error(slave), KLOV_ERR_DEVICE_LOST);

    EXPECT_EQ(klov_line_error(nullptr), KLOV_ERR_ARGUMENT);
}

TEST_F(JoinedLines, DroppedFramesCarryTheirReason) {
    struct Case {
        const char *name;
        Bytes bytes;  // arriving at the master after it sent to address 9
        std::int32_t reason;
        std::int32_t buffer_size;
        // 0: dropped, the exchange goes on; -1: an answer too large for
        // the buffer ends it.
        std::int32_t result = 0;
    };
    // Counted from the back, the packet ends in 10 03 with the two check bytes before them, so
    // this flips one bit in the second check byte and leaves the framing whole.
    Bytes bad_sum = packet(9, TYPE_ACK, 1);
    bad_sum[bad_sum.size() - 3] ^= 0x01;
    // The rows also fix which fault is named when there are two. The packet for address 8 with
    // three bytes for a buffer of two is dropped for its size, not its address. It does not end
    // the exchange, though; only the awaited answer being too large does that. The body of two
    // bytes has an address and a control byte but no room for a check.
    const Case cases[] = {
        {"a bad check byte", bad_sum, KLOV_ERR_CHECK, 8},
        {"a body of two bytes", hex("10 02 09 12 10 03"), KLOV_ERR_CHECK, 8},
        {"another address", packet(8, TYPE_ACK, 1), KLOV_ERR_ADDRESS, 8},
        {"another sequence number", packet(9, TYPE_ACK, 2), KLOV_ERR_SEQUENCE, 8},
        {"its own data packet", packet(9, TYPE_DATA, 1), KLOV_ERR_TYPE, 8},
        {"another's payload over the buffer", packet(8, TYPE_RESPONSE, 1, hex("01 02 03")), KLOV_ERR_SIZE, 2},
        {"the answer's payload over the buffer", packet(9, TYPE_RESPONSE, 1, hex("01 02 03")), KLOV_ERR_SIZE, 2, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_library_state();
        klov_line_free(master);
        // A new line starts counting at 1 again. Each row's packet with that number would
        // therefore match the exchange but for the one fault it is there to show.
        master = klov_line_new_custom(&kMemoryOps, &a);
        a.received.clear();
        master_events.clear();
        klov_line_set_observer(master, record_event, &master_events);
        ASSERT_EQ(klov_line_send_data(master, 9, 100, 0, nullptr, 0), 1);
        a.received.insert(a.received.end(), c.bytes.begin(), c.bytes.end());
        std::uint8_t buffer[8];
        std::int32_t length = 0;
        EXPECT_EQ(klov_line_get_response(master, buffer, &length, c.buffer_size), c.result);
        ASSERT_FALSE(master_events.empty());
        EXPECT_EQ(master_events.back().kind, KLOV_EVENT_DROPPED);
        EXPECT_EQ(master_events.back().reason, c.reason);
    }
}

TEST_F(JoinedLines, ABodyDroppedAtTheDecodersLimitIsDroppedForSize) {
    // The body as the decoder stores it and the same bytes as they arrive.
    const auto body_of_length = [](std::size_t n) {
        Bytes body;
        // Puts a 0x10 at indexes 3, 10, 17 and so on, and values from 0x40 to 0x4C elsewhere. The
        // limit is thus tested with doubled bytes that must count once, and no byte of the body
        // can be taken for an end of packet.
        for (std::size_t i = 0; i < n; ++i)
            body.push_back(static_cast<std::uint8_t>(i % 7 == 3 ? 0x10 : 0x40 + i % 13));
        return body;
    };
    const auto on_wire = [](const Bytes &body) {
        Bytes out;
        for (const std::uint8_t byte : body) {
            out.push_back(byte);
            if (byte == 0x10) out.push_back(0x10);
        }
        return out;
    };
    const auto concat = [](Bytes a, const Bytes &b, const Bytes &c = {}) {
        a.insert(a.end(), b.begin(), b.end());
        a.insert(a.end(), c.begin(), c.end());
        return a;
    };
    // Frames the body without working out a check for it, so a body short enough to be completed
    // is dropped for its check and not handed over.
    const auto in_packet = [&](const Bytes &body) { return concat(hex("10 02"), on_wire(body), hex("10 03")); };
    // A byte depends only on its index, so b258 is exactly the beginning of b300. That is why both
    // are expected to be dropped with the same 258 bytes.
    const Bytes b258 = body_of_length(258);
    const Bytes b300 = body_of_length(300);
    struct Case {
        const char *name;
        Bytes bytes;  // ahead of a good packet
        std::vector<Bytes> dropped;
    };
    // The expected list holds only drops for size. The limit is reached on the 258th stored byte:
    // 257 still fit, four of them being address, control byte and check. Bytes outside a packet do
    // not count towards it, so the last two rows expect no drop for size.
    const Case cases[] = {
        {"a body of 258 bytes", in_packet(b258), {b258}},
        // What follows the 258th byte is outside any packet, its DLE ETX too.
        {"a body of 300 bytes", in_packet(b300), {b258}},
        {"two in one poll", concat(in_packet(b300), in_packet(b258)), {b258, b258}},
        {"a body of 257 bytes is taken, then dropped for its check", in_packet(body_of_length(257)), {}},
        {"258 bytes outside a packet", on_wire(b258), {}},
        {"a packet after 258 bytes outside one", concat(on_wire(b258), in_packet(body_of_length(100))), {}},
    };
    const Bytes good = packet(9, TYPE_DATA, 1, hex("61 62"));
    // Each row runs with and without an observer, because watching a line must not change what it
    // takes from the stream.
    for (const bool observed : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (observed ? ", observed" : ", not observed"));
            // A new slave for each row leaves no half-read packet behind and makes the good
            // packet's sequence number 1 new again.
            klov_line_free(slave);
            slave = klov_line_new_custom(&kMemoryOps, &b);
            klov_line_slave_initialize(slave, 9);
            slave_events.clear();
            if (observed) klov_line_set_observer(slave, record_event, &slave_events);
            b.received.assign(c.bytes.begin(), c.bytes.end());
            b.received.insert(b.received.end(), good.begin(), good.end());
            std::uint8_t buffer[KLOV_PACKET_MAX];
            std::int32_t length = 0;
            // A body of 257 bytes completes a packet and ends the call.
            std::int32_t got = klov_line_get_data(slave, buffer, &length, KLOV_PACKET_MAX);
            // Bodies over the limit do not end a call, so the good packet behind them is normally
            // found by the first one. The second call is for the completed body of 257 bytes and
            // must not be made when the first has already succeeded, as it would overwrite got.
            if (got == 0 && !b.received.empty()) got = klov_line_get_data(slave, buffer, &length, KLOV_PACKET_MAX);
            ASSERT_EQ(got, 1) << "the good packet behind";
            EXPECT_EQ(to_hex(Bytes(buffer, buffer + length)), "61 62");
            EXPECT_TRUE(b.received.empty());
            if (!observed) continue;
            std::vector<Bytes> dropped;
            for (const Event &e : slave_events) {
                if (e.kind != KLOV_EVENT_DROPPED || e.reason != KLOV_ERR_SIZE) continue;
                dropped.push_back(e.frame);
                // The dropped frame starts with the body, without the 10 02 before it, so its
                // first byte is the address the event must name.
                EXPECT_EQ(e.address, e.frame[0]);
            }
            EXPECT_EQ(dropped, c.dropped);
            ASSERT_GE(slave_events.size(), 2u);
            EXPECT_EQ(slave_events[slave_events.size() - 2].kind, KLOV_EVENT_RECEIVED);
            EXPECT_EQ(slave_events.back().kind, KLOV_EVENT_NEW);
        }
    }
}

TEST_F(JoinedLines, APacketCutByAnAnswersFlushIsDroppedAsFlushed) {
    // The slave has taken half of a packet when it must answer a repeat.
    const Bytes repeat = packet(9, TYPE_DATA, 0);
    const Bytes half = hex("10 02 09 11 AA");
    b.received.insert(b.received.end(), repeat.begin(), repeat.end());
    std::uint8_t buffer[8];
    std::int32_t length = 0;
    EXPECT_EQ(klov_line_get_data(slave, buffer, &length, sizeof buffer), 0);  // the repeat, answered
    // Queued only now, because answering the repeat would have flushed it. The next call moves the
    // five bytes into the decoder, so what the later flush cuts is no longer in the port's queue
    // but in the line itself.
    b.received.insert(b.received.end(), half.begin(), half.end());
    EXPECT_EQ(klov_line_get_data(slave, buffer, &length, sizeof buffer), 0);
    EXPECT_EQ(klov_line_packet_kind(slave), 0) << "no complete packet";
    // Leaves only what the response below causes: first the cut packet, reported without its 10
    // 02, and then the answer.
    slave_events.clear();
    klov_line_send_response(slave, nullptr, 0);
    ASSERT_GE(slave_events.size(), 2u);
    EXPECT_EQ(slave_events[0].kind, KLOV_EVENT_DROPPED);
    EXPECT_EQ(slave_events[0].reason, KLOV_ERR_FLUSHED);
    EXPECT_EQ(to_hex(slave_events[0].frame), "09 11 AA");
    EXPECT_EQ(slave_events[1].kind, KLOV_EVENT_SENT);
}

TEST(LineErrorText, EveryReasonHasItsOwnText) {
    std::set<std::string> texts;
    // Relies on the reasons being numbered without gaps from 0, with KLOV_ERR_WRITE as the last. A
    // reason added behind it needs this bound and the two checks below moved, since the first
    // number past the end must give the text for unknown errors.
    for (std::int32_t e = KLOV_ERR_NONE; e <= KLOV_ERR_WRITE; ++e) {
        const char *text = klov_error_text(e);
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::string(text).size(), 5u);
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(KLOV_ERR_WRITE + 1));
    EXPECT_STREQ(klov_error_text(-1), "unknown error");
    EXPECT_STREQ(klov_error_text(KLOV_ERR_WRITE + 1), "unknown error");
}

// ---- lines on tty32 ports, beside the default context ---------------------

class TtyLines : public LibraryTest {};

TEST_F(TtyLines, ALineIsIndependentOfTheDefaultContextAndOfOtherLines) {
    // Ports 3 and 4, and port 7 for the default context below. Three different numbers let the
    // recorded calls show which port each one used.
    klov_line *one = klov_line_new(3);
    klov_line *two = klov_line_new(4);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    // An exchange pending on one line refuses no other.
    ASSERT_EQ(klov_line_send_data(one, 5, 100, 1, nullptr, 0), 1);
    EXPECT_EQ(klov_line_send_data(two, 5, 100, 1, nullptr, 0), 1);
    // The older call names its port each time and uses the default context, whose pending exchange
    // must be separate from those of the two lines.
    EXPECT_EQ(klov_send_data(7, 5, 100, 1, nullptr, 0), 1);
    // Each keeps its own sequence numbers: all three sent sequence 1.
    const std::vector<Bytes> writes = port.writes();
    ASSERT_EQ(writes.size(), 3u);
    for (const Bytes &w : writes) EXPECT_EQ(w, packet(5, TYPE_DATA, 1));
    // Each line uses its own port.
    std::set<std::int32_t> ports;
    for (const PortCall &call : port.calls) ports.insert(call.port);
    EXPECT_EQ(ports, (std::set<std::int32_t>{3, 4, 7}));
    // The reply taken by one line's decoder is not seen by the other's.
    port.feed(packet(5, TYPE_ACK, 1));
    std::int32_t length = 0;
    // The fed bytes are not tied to a port, so the line that asks first takes them. The second
    // line finds nothing and its exchange stays pending, which the refused send after it confirms.
    EXPECT_EQ(klov_line_get_response(one, nullptr, &length, 0), 1);
    EXPECT_EQ(klov_line_get_response(two, nullptr, &length, 0), 0);
    EXPECT_EQ(klov_line_send_data(two, 5, 100, 1, nullptr, 0), 0);
    EXPECT_EQ(klov_line_error(two), KLOV_ERR_BUSY);
    klov_line_free(one);
    klov_line_free(two);
    klov_line_free(nullptr);
}

TEST_F(TtyLines, RefusedConstructions) {
    EXPECT_EQ(klov_line_new(-1), nullptr);
    EXPECT_EQ(klov_line_new_custom(nullptr, nullptr), nullptr);
    // A copy of the working table with one function removed, so the missing wait is the only
    // possible ground for the refusal.
    klov_port_ops without_wait = kMemoryOps;
    without_wait.wait = nullptr;
    EXPECT_EQ(klov_line_new_custom(&without_wait, nullptr), nullptr);
    // A NULL line is refused by every call.
    std::int32_t length = 0;
    // The failure value depends on the function: 0 for sends, for the slave's calls and for
    // setting an observer, -1 where 0 already means that no answer has come yet.
    EXPECT_EQ(klov_line_send_data(nullptr, 1, 1, 1, nullptr, 0), 0);
    EXPECT_EQ(klov_line_get_response(nullptr, nullptr, &length, 0), -1);
    EXPECT_EQ(klov_line_get_data(nullptr, nullptr, &length, 0), 0);
    EXPECT_EQ(klov_line_set_observer(nullptr, record_event, nullptr), 0);
    EXPECT_EQ(klov_line_packet_kind(nullptr), 0);
    EXPECT_TRUE(port.calls.empty());
}

}  // namespace
}  // namespace klov::testing

// ---- NULL pointers -----------------------------------------------------------

namespace klov::testing {
namespace {

// Every per-line function given NULL where it is also told there are bytes
// to read or room to write: its failure result, KLOV_ERR_ARGUMENT, and
// nothing sent, taken or changed.
// An observer that calls the library on its own line: every such call gets
// the result of a NULL line and changes nothing, so the call that told it
// goes on with the line as it was; removing itself is allowed.
struct Reentrant {
    klov_line *line = nullptr;
    // Each deviation as a text. The observer runs inside a library call, so the findings are
    // collected here and compared by the test once the exchange is over.
    std::vector<std::string> wrong;
    int told = 0;
    // When set, the observer takes itself off the line during the next event it is told of.
    bool remove_self = false;
};

void KLOV32_CALL call_back(void *context, const klov_event *) {
    auto *r = static_cast<Reentrant *>(context);
    ++r->told;
    static std::uint8_t room[KLOV_PACKET_MAX];
    static const std::uint8_t payload[2] = {0x78, 0x79};
    // A marker no call here would produce as a length. It is shared by the calls that take a
    // length pointer, so a write by one of them shows up in the check below.
    std::int32_t length = 0x5A5A;
    klov_line *l = r->line;
    struct Call {
        const char *name;
        std::int32_t expected;
        std::int32_t result;
    };
    // The calls are made while the table is being filled, from top to bottom. The arguments are
    // otherwise valid, so a call that was not refused would really send a packet or alter the
    // exchange under way, and the test would see it in the bytes written.
    const Call calls[] = {
        {"send_data", 0, klov_line_send_data(l, 9, 100, 1, payload, 2)},
        {"get_response", -1, klov_line_get_response(l, room, &length, sizeof room)},
        {"get_retries", -1, klov_line_get_retries(l, 1)},
        {"send_init", 0, klov_line_send_init(l, 9, 100, 1)},
        {"exchange", -1, klov_line_exchange(l, 9, payload, 2, room, &length, sizeof room, 100, 1)},
        {"wait", -1, klov_line_wait(l, 0)},
        {"cancel", 0, klov_line_cancel(l)},
        {"slave_initialize", 0, klov_line_slave_initialize(l, 4)},
        {"get_data", 0, klov_line_get_data(l, room, &length, sizeof room)},
        {"send_response", 0, klov_line_send_response(l, payload, 2)},
        {"validate_data", 0, klov_line_validate_data(l, room, &length, sizeof room)},
        {"build_response", 0, klov_line_build_response(l, payload, 2, room)},
    };
    for (const Call &c : calls) {
        if (c.result != c.expected) r->wrong.push_back(std::string(c.name) + " gave " + std::to_string(c.result));
    }
    if (length != 0x5A5A) r->wrong.push_back("a length was written");
    // The refusals must not leave their own reason on the line, since the outer call is still at
    // work and its caller will read that reason afterwards.
    if (klov_line_error(l) != KLOV_ERR_NONE) r->wrong.push_back("the line's reason changed");
    // Freeing the line under the call that told it is refused too (a
    // sanitizer build would see the use after it otherwise).
    klov_line_free(l);
    // The one call an observer may make with effect. The first condition keeps it from being tried
    // at all unless the test has asked for it.
    if (r->remove_self && klov_line_set_observer(l, nullptr, nullptr) != 1) r->wrong.push_back("set_observer refused");
}

TEST_F(JoinedLines, AnObserverThatCallsItsOwnLineIsRefusedAndChangesNothing) {
    Reentrant on_master, on_slave;
    on_master.line = master;
    on_slave.line = slave;
    // Replaces the recorder set in SetUp, so the event vectors stay empty in this test and told is
    // the only count.
    klov_line_set_observer(master, call_back, &on_master);
    klov_line_set_observer(slave, call_back, &on_slave);
    const Bytes payload = hex("01 02 03");
    ASSERT_EQ(klov_line_send_data(master, 9, 100, 2, payload.data(), 3), 1);
    serve();
    std::uint8_t answer[16];
    std::int32_t length = -1;
    ASSERT_EQ(klov_line_get_response(master, answer, &length, sizeof answer), 1);
    EXPECT_EQ(to_hex({answer, static_cast<std::size_t>(length)}), "03 02 01");
    // Only the exchange's own packets crossed: one data packet, one answer.
    EXPECT_EQ(a.written, std::vector<Bytes>{packet(9, TYPE_DATA, 1, payload)});
    EXPECT_EQ(b.written, std::vector<Bytes>{packet(9, TYPE_RESPONSE, 1, hex("03 02 01"))});
    // Three events at the least on each side: sent, received and new for the master; received, new
    // and sent for the slave. It shows that the observer, and so its calls, really ran at each
    // stage.
    EXPECT_GE(on_master.told, 3);
    EXPECT_GE(on_slave.told, 3);
    EXPECT_EQ(on_master.wrong, std::vector<std::string>{});
    EXPECT_EQ(on_slave.wrong, std::vector<std::string>{});

    // An observer may remove itself; the line then tells nobody.
    on_master.remove_self = true;
    const int before = on_master.told;
    ASSERT_EQ(klov_line_send_data(master, 9, 100, 2, payload.data(), 3), 1);
    // The send tells one event, and the observer removes itself during it. The count must then
    // stay the same although the answer would otherwise bring two more.
    const int told = on_master.told;
    EXPECT_EQ(told, before + 1);
    serve();
    ASSERT_EQ(klov_line_get_response(master, answer, &length, sizeof answer), 1);
    EXPECT_EQ(on_master.told, told);
    EXPECT_EQ(on_master.wrong, std::vector<std::string>{});
}

TEST_F(JoinedLines, NullArgumentsAreRefusedWithTheirReason) {
    static std::uint8_t room[KLOV_PACKET_MAX];
    static const std::uint8_t payload[3] = {0x61, 0x62, 0x63};
    struct Case {
        const char *function;
        const char *call;
        std::int32_t expected;
        // Gets the line chosen for the function and a length that holds the marker. A row passes
        // the length on only where it is not the NULL under test.
        std::function<std::int32_t(klov_line *, std::int32_t *)> invoke;
    };
    // Except for the pointer named in the second column the arguments of a row are valid, so the
    // refusal can only come from that NULL. The master's rows run with no exchange pending, as a
    // busy line would give a different reason.
    const Case cases[] = {
        {"klov_line_send_data", "data NULL, length 3", 0,
         [](klov_line *l, std::int32_t *) { return klov_line_send_data(l, 9, 100, 1, nullptr, 3); }},
        {"klov_line_get_response", "buffer NULL, size 16", -1,
         [](klov_line *l, std::int32_t *n) { return klov_line_get_response(l, nullptr, n, 16); }},
        {"klov_line_get_response", "length NULL", -1,
         [](klov_line *l, std::int32_t *) { return klov_line_get_response(l, room, nullptr, 16); }},
        {"klov_line_exchange", "answer_length NULL", -1,
         [](klov_line *l, std::int32_t *) { return klov_line_exchange(l, 9, payload, 3, room, nullptr, 16, 100, 1); }},
        {"klov_line_exchange", "answer NULL, size 16", -1,
         [](klov_line *l, std::int32_t *n) { return klov_line_exchange(l, 9, payload, 3, nullptr, n, 16, 100, 1); }},
        {"klov_line_exchange", "data NULL, length 3", -1,
         [](klov_line *l, std::int32_t *n) { return klov_line_exchange(l, 9, nullptr, 3, room, n, 16, 100, 1); }},
        {"klov_line_get_data", "buffer NULL, size 16", 0,
         [](klov_line *l, std::int32_t *n) { return klov_line_get_data(l, nullptr, n, 16); }},
        {"klov_line_get_data", "length NULL", 0,
         [](klov_line *l, std::int32_t *) { return klov_line_get_data(l, room, nullptr, 16); }},
        {"klov_line_send_response", "data NULL, length 3", 0,
         [](klov_line *l, std::int32_t *) { return klov_line_send_response(l, nullptr, 3); }},
        {"klov_line_validate_data", "length NULL", 0,
         [](klov_line *l, std::int32_t *) { return klov_line_validate_data(l, room, nullptr, 16); }},
        {"klov_line_validate_data", "buffer NULL, *length 11", 0,
         [](klov_line *l, std::int32_t *n) {
             *n = 11;
             // Here the length is input as well: 11 bytes are claimed with no buffer to read them
             // from. The row checks for itself that the 11 is untouched, then puts the marker back
             // for the common check after the call. If it was changed, 99 is returned, which
             // matches no expected result.
             const std::int32_t r = klov_line_validate_data(l, nullptr, n, 0);
             return *n == 11 ? (*n = 0x5A5A, r) : 99;
         }},
        {"klov_line_build_response", "output NULL", 0,
         [](klov_line *l, std::int32_t *) { return klov_line_build_response(l, payload, 3, nullptr); }},
        {"klov_line_set_transport", "ops NULL", 0,
         [](klov_line *l, std::int32_t *) { return klov_line_set_transport(l, nullptr, nullptr); }},
        {"klov_line_build_response", "data NULL, length 3", 0,
         [](klov_line *l, std::int32_t *) { return klov_line_build_response(l, nullptr, 3, room); }},
    };
    // Functions with no pointer to refuse but the line itself.
    std::set<std::string> covered = {"klov_line_new",        "klov_line_new_custom",       "klov_line_free",
                                     "klov_line_error",      "klov_line_set_observer",     "klov_line_get_retries",
                                     "klov_line_send_init",  "klov_line_slave_initialize", "klov_line_packet_kind",
                                     "klov_line_wait",       "klov_line_cancel",           "klov_line_wake",
                                     "klov_line_handle",     "klov_line_timeout",          "klov_line_set_handle",
                                     "klov_line_initialize", "klov_line_set_port",         "klov_line_port"};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.function) + ": " + c.call);
        covered.insert(c.function);
        const std::size_t sent = a.written.size() + b.written.size();
        std::int32_t length = 0x5A5A;
        // These four go to the slave line, all others to the master. The reason must be read from
        // the line that was called, as the other one keeps its own.
        const std::set<std::string> slave_functions = {"klov_line_get_data", "klov_line_send_response",
                                                       "klov_line_validate_data", "klov_line_build_response"};
        klov_line *line = slave_functions.count(c.function) != 0 ? slave : master;
        EXPECT_EQ(c.invoke(line, &length), c.expected);
        EXPECT_EQ(klov_line_error(line), KLOV_ERR_ARGUMENT);
        EXPECT_EQ(length, 0x5A5A);
        EXPECT_EQ(a.written.size() + b.written.size(), sent) << "something was sent";
    }
    // The refusals left the master free: a new exchange starts at once,
    // with sequence number 1 (none was used up).
    ASSERT_EQ(klov_line_send_data(master, 9, 100, 1, nullptr, 0), 1);
    EXPECT_EQ(a.written.back(), packet(9, TYPE_DATA, 1));

#ifdef KLOV_EXPORTS_GOLDEN
    // The table names every per-line export of the golden list.
    std::ifstream golden(KLOV_EXPORTS_GOLDEN);
    ASSERT_TRUE(golden) << KLOV_EXPORTS_GOLDEN;
    std::set<std::string> from_golden;
    // The list is read as names separated by white space, and those with another prefix are
    // skipped; rfind with position 0 serves as a test for the beginning.
    for (std::string name; golden >> name;) {
        if (name.rfind("klov_line_", 0) == 0) from_golden.insert(name);
    }
    // Both directions count: a new per-line export without a row or an entry above fails here, and
    // so does a name in the table that is no longer exported.
    EXPECT_EQ(covered, from_golden);
#endif
}

}  // namespace
}  // namespace klov::testing
