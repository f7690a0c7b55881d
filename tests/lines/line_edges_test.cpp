// The per-line calls against transports that misbehave: answers larger than
// the caller's buffer, reads that fail, writes that take part of a packet,
// waits that do not wait, negative retry counts, transports that call their
// own line, and getters that must leave the reason of the last call.
#include <klov32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "master/packet_helpers.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

constexpr std::int32_t SLAVE = 9;

// The sequence number of a packet the master wrote (its address and control
// byte hold no DLE here).
std::int32_t sequence_of(const Bytes &written) { return written[3] >> 4; }

// A transport whose every answer the test sets. Each call is counted.
struct Transport {
    std::deque<std::uint8_t> queue;
    // The bytes each write took.
    std::vector<Bytes> writes;
    // Given the bytes written since the last transmit flush, after each
    // write: the bytes that arrive in answer (none when empty).
    std::function<Bytes(const Bytes &)> reply;
    Bytes since_flush;
    // When set, the answer arrives during the next wait instead of at once.
    bool late_reply = false;
    Bytes arriving;
    // What the next writes take, one entry per call (-1: the device is
    // lost); once empty, every write takes all it is given.
    std::deque<std::int32_t> write_takes;
    // What read_byte gives when a byte waits (a proper transport: 1), and
    // what available says when set (else the queue's size).
    std::int32_t read_result = 1;
    std::int32_t says_available = -2;
    // A wait that returns 0 at once, although nothing came and no time
    // passed.
    bool wait_returns_early = false;
    // After this many reads or waits the transport says its device is
    // lost, so that a loop that spins over it still ends.
    static constexpr int CALLS_MAX = 10000;
    // Runs inside each call of the transport, before it answers.
    std::function<void(const char *)> inside;
    int reads = 0;
    int waits = 0;
};

Transport &of(void *io) { return *static_cast<Transport *>(io); }
void enter(Transport &t, const char *op) {
    if (t.inside) t.inside(op);
}

std::int32_t KLOV32_CALL t_available(void *io) {
    Transport &t = of(io);
    enter(t, "available");
    if (t.reads > Transport::CALLS_MAX || t.waits > Transport::CALLS_MAX) return -1;
    return t.says_available != -2 ? t.says_available : static_cast<std::int32_t>(t.queue.size());
}
std::int32_t KLOV32_CALL t_read(void *io, std::int32_t *cell) {
    Transport &t = of(io);
    enter(t, "read_byte");
    ++t.reads;
    if (t.read_result != 1) return t.read_result;
    if (t.queue.empty()) return 0;
    *cell = t.queue.front();
    t.queue.pop_front();
    return 1;
}
std::int32_t KLOV32_CALL t_write(void *io, const std::uint8_t *data, std::int32_t count) {
    Transport &t = of(io);
    enter(t, "write");
    std::int32_t takes = count;
    if (!t.write_takes.empty()) {
        takes = t.write_takes.front();
        t.write_takes.pop_front();
    }
    if (takes < 0) return -1;
    const Bytes taken(data, data + std::min(takes, count));
    t.writes.push_back(taken);
    t.since_flush.insert(t.since_flush.end(), taken.begin(), taken.end());
    if (t.reply) {
        const Bytes answer = t.reply(t.since_flush);
        if (t.late_reply) {
            t.arriving.insert(t.arriving.end(), answer.begin(), answer.end());
        } else {
            t.queue.insert(t.queue.end(), answer.begin(), answer.end());
        }
    }
    return takes;
}
std::int32_t KLOV32_CALL t_flush(void *io, std::int32_t queue) {
    Transport &t = of(io);
    enter(t, "flush");
    if (queue == 0) t.since_flush.clear();
    if (queue == 1) t.queue.clear();
    return 0;
}
std::int32_t KLOV32_CALL t_wait(void *io, std::int32_t timeout_ms) {
    Transport &t = of(io);
    enter(t, "wait");
    ++t.waits;
    t.queue.insert(t.queue.end(), t.arriving.begin(), t.arriving.end());
    t.arriving.clear();
    const std::int32_t waiting = t_available(io);
    if (waiting != 0) return waiting;
    if (t.wait_returns_early) return 0;
    fake_clock().now += static_cast<std::uint32_t>(timeout_ms);
    return 0;
}

constexpr klov_port_ops kOps = {t_available, t_read, t_write, t_flush, t_wait};

// A slave that answers each whole data packet with a payload of its own.
std::function<Bytes(const Bytes &)> answers_with(const Bytes &payload) {
    return [payload](const Bytes &written) {
        const bool whole = written.size() >= 8 && written[written.size() - 2] == 0x10 && written.back() == 0x03;
        return whole ? packet(SLAVE, TYPE_RESPONSE, sequence_of(written), payload) : Bytes{};
    };
}

void KLOV32_CALL record_sent(void *context, const klov_event *e) {
    if (e->kind == KLOV_EVENT_SENT)
        static_cast<std::vector<Bytes> *>(context)->emplace_back(e->frame, e->frame + e->frame_length);
}

class LineEdges : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        clock.now = 1000;
        clock.sleeps_advance = true;
        line = klov_line_new_custom(&kOps, &io);
        ASSERT_NE(line, nullptr);
        klov_line_set_observer(line, record_sent, &sent);
    }
    void TearDown() override { klov_line_free(line); }

    std::int32_t exchange(const Bytes &payload, std::uint8_t *answer, std::int32_t answer_size,
                          std::int32_t retries = 2) {
        return klov_line_exchange(line, SLAVE, payload.data(), static_cast<std::int32_t>(payload.size()), answer,
                                  &answer_length, answer_size, 100, retries);
    }

    // The line as a slave that has just handed over new data: the packet
    // that brought it.
    Bytes took_new_data() {
        klov_line_slave_initialize(line, SLAVE);
        const Bytes data = packet(SLAVE, TYPE_DATA, 1, {0x61});
        io.queue.assign(data.begin(), data.end());
        std::int32_t length = 0;
        EXPECT_EQ(klov_line_get_data(line, taken, &length, sizeof taken), 1);
        return data;
    }

    Transport io;
    klov_line *line = nullptr;
    // The payload the slave took.
    std::uint8_t taken[8] = {};
    std::vector<Bytes> sent;
    std::int32_t answer_length = -1;
};

// ---- an answer larger than the buffer ------------------------------------------

TEST_F(LineEdges, AnAnswerLargerThanTheBufferEndsTheExchangeAtOnce) {
    struct Case {
        const char *name;
        std::int32_t answer_bytes;
        std::int32_t buffer_size;
        bool null_buffer;
    };
    const Case cases[] = {
        {"three bytes for a buffer of two", 3, 2, false},
        {"a byte for a NULL buffer of size 0", 1, 0, true},
        {"the largest answer for a buffer one short", KLOV_RECEIVE_PAYLOAD_MAX, KLOV_RECEIVE_PAYLOAD_MAX - 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        io = Transport{};
        io.reply = answers_with(Bytes(static_cast<std::size_t>(c.answer_bytes), 0x41));
        std::uint8_t buffer[KLOV_PACKET_MAX] = {};
        answer_length = -1;
        EXPECT_EQ(exchange({0x01}, c.null_buffer ? nullptr : buffer, c.buffer_size), -1);
        EXPECT_EQ(klov_line_error(line), KLOV_ERR_SIZE);
        EXPECT_EQ(io.writes.size(), 1u) << "no retransmission";
        EXPECT_EQ(klov_line_get_retries(line, 0), 0);
        EXPECT_EQ(answer_length, -1);
        EXPECT_EQ(buffer[0], 0) << "the buffer is untouched";
        // The same by polling; the exchange is over, so a new one starts.
        ASSERT_EQ(klov_line_send_data(line, SLAVE, 100, 2, nullptr, 0), 1);
        EXPECT_EQ(klov_line_get_response(line, c.null_buffer ? nullptr : buffer, &answer_length, c.buffer_size), -1);
        EXPECT_EQ(klov_line_error(line), KLOV_ERR_SIZE);
        EXPECT_EQ(klov_line_send_data(line, SLAVE, 100, 2, nullptr, 0), 1) << "nothing is pending";
        klov_line_cancel(line);
    }
}

TEST_F(LineEdges, TheThirteenStillRetransmitOnAnAnswerLargerThanTheBuffer) {
    // The default context drops such an answer like any other and goes on.
    port.on_write = [&](const Bytes &written) {
        port.feed(packet(SLAVE, TYPE_RESPONSE, sequence_of(written), {1, 2, 3}));
    };
    ASSERT_EQ(klov_send_data(4, SLAVE, 100, 1, nullptr, 0), 1);
    std::uint8_t buffer[2];
    std::int32_t length = 0;
    EXPECT_EQ(klov_get_response(4, buffer, &length, sizeof buffer), 0);
    clock.now += 101;
    EXPECT_EQ(klov_get_response(4, buffer, &length, sizeof buffer), 0);
    EXPECT_EQ(port.writes().size(), 2u);
}

// ---- reads ---------------------------------------------------------------------------

TEST_F(LineEdges, OnlyAReadOfOneIsAByteAndANegativeOneIsTheDeviceLost) {
    io.says_available = 5;
    io.read_result = -1;
    EXPECT_EQ(exchange({0x01}, nullptr, 0), -1);
    EXPECT_EQ(klov_line_error(line), KLOV_ERR_DEVICE_LOST);
    EXPECT_LE(io.reads, 2) << "no spin over a failing read";

    klov_line_slave_initialize(line, SLAVE);
    std::uint8_t buffer[8];
    std::int32_t length = 0;
    EXPECT_EQ(klov_line_get_data(line, buffer, &length, sizeof buffer), 0);
    EXPECT_EQ(klov_line_error(line), KLOV_ERR_DEVICE_LOST);

    // Any other result is no byte: nothing is taken for a byte, and the
    // exchange ends at its bound without a spin.
    io = Transport{};
    io.says_available = 5;
    io.read_result = 2;
    EXPECT_EQ(exchange({0x01}, nullptr, 0, 0), -1);
    EXPECT_EQ(klov_line_error(line), KLOV_ERR_NO_ANSWER);
    EXPECT_LT(io.reads, 1000);
}

// ---- writes --------------------------------------------------------------------------

TEST_F(LineEdges, AShortWriteIsFollowedByTheRestOrEndsWithItsOwnReason) {
    const Bytes payload = {0x01};
    const Bytes whole = packet(SLAVE, TYPE_DATA, 1, payload);
    const auto head = [&](std::size_t n) { return Bytes(whole.begin(), whole.begin() + static_cast<long>(n)); };
    const Bytes tail(whole.begin() + 3, whole.end());
    std::deque<std::int32_t> ones;
    std::vector<Bytes> singles;
    for (const std::uint8_t byte : whole) {
        ones.push_back(1);
        singles.push_back({byte});
    }
    struct Case {
        const char *name;
        std::deque<std::int32_t> takes;
        std::int32_t result;
        std::int32_t reason;
        std::vector<Bytes> writes;
        Bytes sent;  // the frame of the SENT event
    };
    const Case cases[] = {
        {"three bytes, then the rest", {3}, 1, KLOV_ERR_NONE, {head(3), tail}, whole},
        {"a byte at a time", ones, 1, KLOV_ERR_NONE, singles, whole},
        {"more than asked for", {1000}, 1, KLOV_ERR_NONE, {whole}, whole},
        {"three bytes, then none", {3, 0}, 0, KLOV_ERR_WRITE, {head(3), Bytes{}}, head(3)},
        {"none", {0}, 0, KLOV_ERR_WRITE, {Bytes{}}, Bytes{}},
        {"three bytes, then the device lost", {3, -1}, 0, KLOV_ERR_DEVICE_LOST, {head(3)}, head(3)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_library_state();
        klov_line_free(line);
        line = klov_line_new_custom(&kOps, &io);
        klov_line_set_observer(line, record_sent, &sent);
        io = Transport{};
        io.write_takes = c.takes;
        sent.clear();
        EXPECT_EQ(klov_line_send_data(line, SLAVE, 100, 2, payload.data(), 1), c.result);
        EXPECT_EQ(klov_line_error(line), c.reason);
        EXPECT_EQ(io.writes, c.writes);
        EXPECT_EQ(io.since_flush, c.sent);
        EXPECT_EQ(sent, std::vector<Bytes>{c.sent}) << "the event shows what the port took";
        if (c.result == 0) {
            EXPECT_EQ(klov_line_cancel(line), 0) << "a packet cut short leaves nothing pending";
        }
    }
}

TEST_F(LineEdges, ARetransmissionOrAnAnswerCutShortEndsWithTheWriteReason) {
    // The first transmission goes whole, the retransmission stalls.
    io.write_takes = {100, 0};
    EXPECT_EQ(exchange({0x01}, nullptr, 0), -1);
    EXPECT_EQ(klov_line_error(line), KLOV_ERR_WRITE);
    EXPECT_EQ(io.writes.size(), 2u) << "nothing more after the stall";

    // A slave's answer.
    const Bytes data = took_new_data();
    io.write_takes = {4, 0};
    EXPECT_EQ(klov_line_send_response(line, taken, 1), 0);
    EXPECT_EQ(klov_line_error(line), KLOV_ERR_WRITE);
    // Its repeat is answered from the stored answer, which stalls too.
    io.queue.assign(data.begin(), data.end());
    io.write_takes = {0};
    std::int32_t length = 0;
    EXPECT_EQ(klov_line_get_data(line, taken, &length, sizeof taken), 0);
    EXPECT_EQ(klov_line_packet_kind(line), KLOV_EVENT_REPEAT);
    EXPECT_EQ(klov_line_error(line), KLOV_ERR_WRITE);
}

// ---- waits ---------------------------------------------------------------------------

TEST_F(LineEdges, AWaitThatReturnsEarlyIsSleptOutNotSpunOver) {
    io.wait_returns_early = true;
    EXPECT_EQ(exchange({0x01}, nullptr, 0, 1), -1);
    EXPECT_EQ(klov_line_error(line), KLOV_ERR_NO_ANSWER);
    EXPECT_EQ(io.writes.size(), 2u);
    // The whole bound of (1 + 2) x 100 ms in sleeps of at most 10 ms.
    EXPECT_LE(io.waits, 40);
    ASSERT_FALSE(clock.sleeps.empty());
    for (const FakeClock::sleep &s : clock.sleeps) EXPECT_LE(s.ms, 10u);

    // A slice of the caller's own loop sleeps out its time too.
    clock.sleeps.clear();
    EXPECT_EQ(klov_line_wait(line, 4), 0);
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0].ms, 4u);
    EXPECT_EQ(klov_line_wait(line, 0), 0);
    EXPECT_EQ(clock.sleeps.size(), 1u) << "a wait of 0 is a poll";
}

// ---- arguments -----------------------------------------------------------------------

TEST_F(LineEdges, NegativeRetriesAndUntakeablePayloadsAreRefusedAndSendNothing) {
    const Bytes largest(KLOV_PAYLOAD_MAX, 0x41);
    std::uint8_t out[KLOV_PACKET_MAX];
    struct Case {
        const char *name;
        std::function<std::int32_t()> call;
        std::int32_t result;
        std::int32_t reason;
    };
    const Case cases[] = {
        {"send_data, retries -1", [&] { return klov_line_send_data(line, SLAVE, 100, -1, nullptr, 0); }, 0,
         KLOV_ERR_ARGUMENT},
        {"send_data, retries -2", [&] { return klov_line_send_data(line, SLAVE, 100, -2, nullptr, 0); }, 0,
         KLOV_ERR_ARGUMENT},
        {"send_init, retries -1", [&] { return klov_line_send_init(line, SLAVE, 100, -1); }, 0, KLOV_ERR_ARGUMENT},
        {"exchange, retries -1", [&] { return exchange({0x01}, out, sizeof out, -1); }, -1, KLOV_ERR_ARGUMENT},
        {"send_data, 254 bytes", [&] { return klov_line_send_data(line, SLAVE, 100, 1, largest.data(), 254); }, 0,
         KLOV_ERR_TOO_LONG},
        {"exchange, 254 bytes", [&] { return exchange(largest, out, sizeof out); }, -1, KLOV_ERR_TOO_LONG},
        {"send_response, 254 bytes", [&] { return klov_line_send_response(line, largest.data(), 254); }, 0,
         KLOV_ERR_TOO_LONG},
        {"build_response, 254 bytes", [&] { return klov_line_build_response(line, largest.data(), 254, out); }, 0,
         KLOV_ERR_TOO_LONG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(klov_line_error(line), c.reason);
        EXPECT_TRUE(io.writes.empty());
        EXPECT_EQ(klov_line_cancel(line), 0) << "nothing is pending";
    }
    // No sequence number was used up, and 253 bytes go out.
    ASSERT_EQ(klov_line_send_data(line, SLAVE, 100, 0, largest.data(), KLOV_RECEIVE_PAYLOAD_MAX), 1);
    ASSERT_EQ(io.writes.size(), 1u);
    EXPECT_EQ(sequence_of(io.writes[0]), 1);
    // The thirteen still send 254 bytes.
    EXPECT_EQ(klov_send_data(4, SLAVE, 100, 0, largest.data(), KLOV_PAYLOAD_MAX), 1);
    EXPECT_EQ(port.writes().size(), 1u);
}

TEST_F(LineEdges, AnAnswerRefusedForItsSizeLeavesNoStoredAnswerForTheRepeat) {
    const Bytes data = took_new_data();
    std::int32_t length = 0;
    const Bytes largest(KLOV_PAYLOAD_MAX, 0x41);
    EXPECT_EQ(klov_line_send_response(line, largest.data(), KLOV_PAYLOAD_MAX), 0);
    io.queue.assign(data.begin(), data.end());
    EXPECT_EQ(klov_line_get_data(line, taken, &length, sizeof taken), 0);
    EXPECT_EQ(klov_line_packet_kind(line), KLOV_EVENT_REPEAT);
    EXPECT_TRUE(io.writes.empty()) << "not the acknowledgement slave_initialize prepared";
}

// ---- getters -------------------------------------------------------------------------

TEST_F(LineEdges, GettersLeaveTheReasonOfTheLastCall) {
    EXPECT_EQ(exchange({0x01}, nullptr, 0, 1), -1);
    ASSERT_EQ(klov_line_error(line), KLOV_ERR_NO_ANSWER);
    EXPECT_EQ(klov_line_get_retries(line, 0), 1);
    EXPECT_EQ(klov_line_error(line), KLOV_ERR_NO_ANSWER);
    EXPECT_EQ(klov_line_get_retries(line, 1), 1);
    EXPECT_EQ(klov_line_error(line), KLOV_ERR_NO_ANSWER);
    EXPECT_EQ(klov_line_packet_kind(line), 0);
    EXPECT_EQ(klov_line_set_observer(line, nullptr, nullptr), 1);
    EXPECT_EQ(klov_line_error(line), KLOV_ERR_NO_ANSWER);
    EXPECT_EQ(klov_line_timeout(line), -1);
    EXPECT_EQ(klov_line_handle(line), -1) << "a transport without a handle";
    EXPECT_EQ(klov_line_error(line), KLOV_ERR_NO_ANSWER);
    // A call that does something sets it anew.
    EXPECT_EQ(klov_line_cancel(line), 0);
    EXPECT_EQ(klov_line_error(line), KLOV_ERR_NONE);
}

// ---- a transport that calls its own line ---------------------------------------------------

TEST_F(LineEdges, CallsFromInsideTheTransportAreRefusedAndChangeNothing) {
    for (const char *op : {"available", "read_byte", "write", "flush", "wait"}) {
        SCOPED_TRACE(op);
        klov_line_free(line);
        line = klov_line_new_custom(&kOps, &io);
        io = Transport{};
        io.reply = answers_with({0x42});
        io.late_reply = true;
        std::vector<std::string> wrong;
        int entered = 0;
        io.inside = [&, op](const char *now) {
            if (std::string(now) != op) return;
            ++entered;
            std::uint8_t room[8];
            std::int32_t length = 0x5A5A;
            if (klov_line_get_response(line, room, &length, sizeof room) != -1) wrong.push_back("get_response");
            if (klov_line_send_data(line, SLAVE, 100, 1, nullptr, 0) != 0) wrong.push_back("send_data");
            if (klov_line_wait(line, 0) != -1) wrong.push_back("wait");
            if (klov_line_cancel(line) != 0) wrong.push_back("cancel");
            if (klov_line_get_retries(line, 1) != -1) wrong.push_back("get_retries");
            if (length != 0x5A5A) wrong.push_back("a length was written");
            if (klov_line_error(line) != KLOV_ERR_NONE) wrong.push_back("the reason changed");
            // Freeing the line under the call that uses it is refused too (a
            // sanitizer build would see the use after it otherwise).
            klov_line_free(line);
        };
        std::uint8_t answer[8];
        answer_length = 0;
        EXPECT_EQ(exchange({0x01}, answer, sizeof answer), 1);
        EXPECT_EQ(answer_length, 1);
        EXPECT_EQ(answer[0], 0x42);
        EXPECT_EQ(io.writes.size(), 1u);
        EXPECT_GT(entered, 0);
        EXPECT_EQ(wrong, std::vector<std::string>{});
        io.inside = nullptr;
    }
}

}  // namespace
}  // namespace klov::testing
