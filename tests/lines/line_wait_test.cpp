// klov_line_wait and klov_line_cancel: the pieces of a caller's own poll
// loop that checks for stop requests between waits (the Python package's
// exchange), on a transport whose answers the test sets.
#include <klov32.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "support/fakes.hpp"

namespace klov::testing {
namespace {

// A transport that records every wait it is asked for and answers as told.
struct ScriptedPort {
    std::deque<std::uint8_t> queue;
    // When set, the count it says waits whatever the queue holds.
    std::int32_t says_waiting = -2;
    std::vector<std::int32_t> waits;
    std::int32_t writes = 0;
    bool lost = false;
    // When set, a wait that finds nothing lets its whole time pass on the
    // test's clock, as a port that waits in the kernel does.
    bool waits_its_time = false;
};

std::int32_t KLOV32_CALL port_available(void *io) {
    auto *p = static_cast<ScriptedPort *>(io);
    if (p->lost) return -1;
    return p->says_waiting != -2 ? p->says_waiting : static_cast<std::int32_t>(p->queue.size());
}
std::int32_t KLOV32_CALL port_read(void *io, std::int32_t *cell) {
    auto *p = static_cast<ScriptedPort *>(io);
    if (p->queue.empty()) return 0;
    *cell = p->queue.front();
    p->queue.pop_front();
    return 1;
}
std::int32_t KLOV32_CALL port_write(void *io, const std::uint8_t *, std::int32_t count) {
    ++static_cast<ScriptedPort *>(io)->writes;
    return count;
}
std::int32_t KLOV32_CALL port_flush(void *io, std::int32_t queue) {
    if (queue == 1) static_cast<ScriptedPort *>(io)->queue.clear();
    return 0;
}
std::int32_t KLOV32_CALL port_wait(void *io, std::int32_t timeout_ms) {
    auto *p = static_cast<ScriptedPort *>(io);
    p->waits.push_back(timeout_ms);
    const std::int32_t waiting = port_available(io);
    if (waiting == 0 && p->waits_its_time) fake_clock().now += static_cast<std::uint32_t>(timeout_ms);
    return waiting;
}

constexpr klov_port_ops kScriptedOps = {port_available, port_read, port_write, port_flush, port_wait};

class LineWait : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        clock.now = 5000;
        line = klov_line_new_custom(&kScriptedOps, &io);
        ASSERT_NE(line, nullptr);
    }
    void TearDown() override { klov_line_free(line); }

    void feed(std::int32_t address, std::int32_t type, std::int32_t sequence) {
        std::uint8_t out[KLOV_PACKET_MAX];
        const std::int32_t n = klov_make_packet(address, type, sequence, nullptr, 0, out, KLOV_PACKET_MAX);
        io.queue.insert(io.queue.end(), out, out + n);
    }
    std::int32_t poll() {
        std::uint8_t answer[KLOV_PACKET_MAX];
        std::int32_t length = 0;
        return klov_line_get_response(line, answer, &length, KLOV_PACKET_MAX);
    }

    ScriptedPort io;
    klov_line *line = nullptr;
};

TEST_F(LineWait, ASliceEndsNoLaterThanTheReplyTimer) {
    // No exchange pending: the slice as asked.
    EXPECT_EQ(klov_line_wait(line, 50), 0);
    EXPECT_EQ(klov_line_wait(line, 0), 0);
    ASSERT_EQ(klov_line_send_data(line, 3, 100, 1, nullptr, 0), 1);
    // The timer's 101 ms (it runs out strictly after 100) against slices of
    // 50, then what is left of it, then nothing once it has run out.
    EXPECT_EQ(klov_line_wait(line, 50), 0);
    clock.now += 80;
    EXPECT_EQ(klov_line_wait(line, 50), 0);
    clock.now += 30;
    EXPECT_EQ(klov_line_wait(line, 50), 0);
    EXPECT_EQ(io.waits, (std::vector<std::int32_t>{50, 0, 50, 21, 0}));
    EXPECT_EQ(klov_line_error(line), KLOV_ERR_NONE);
    // The poll after that wait retransmits at once.
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(io.writes, 2);
}

TEST_F(LineWait, BytesComeBackAsTheirCount) {
    ASSERT_EQ(klov_line_send_data(line, 3, 100, 1, nullptr, 0), 1);
    feed(3, TYPE_ACK, 1);
    EXPECT_EQ(klov_line_wait(line, 50), 8);
    EXPECT_EQ(poll(), 1);
}

TEST_F(LineWait, RefusalsAndTheLostDevice) {
    EXPECT_EQ(klov_line_wait(nullptr, 50), -1);
    EXPECT_EQ(klov_line_wait(line, -1), -1);
    EXPECT_EQ(klov_line_error(line), KLOV_ERR_ARGUMENT);
    EXPECT_TRUE(io.waits.empty());
    io.lost = true;
    EXPECT_EQ(klov_line_wait(line, 50), -1);
    EXPECT_EQ(klov_line_error(line), KLOV_ERR_DEVICE_LOST);
}

TEST_F(LineWait, APortThatSaysBytesWaitButGivesNoneCannotMakeASpin) {
    io.waits_its_time = true;
    io.says_waiting = 3;
    ASSERT_EQ(klov_line_send_data(line, 3, 100, 1, nullptr, 0), 1);
    EXPECT_EQ(klov_line_wait(line, 50), 3);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(poll(), 0);
    // Nothing was taken since the wait said bytes: this one sleeps first.
    EXPECT_EQ(klov_line_wait(line, 50), 3);
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0].ms, 1u);
    // Bytes taken in between: no sleep.
    io.says_waiting = -2;
    feed(7, TYPE_ACK, 0);
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(klov_line_wait(line, 50), 0);
    EXPECT_EQ(clock.sleeps.size(), 1u);
}

TEST_F(LineWait, CancelEndsTheExchangeAndSendsNothing) {
    EXPECT_EQ(klov_line_cancel(nullptr), 0);
    EXPECT_EQ(klov_line_cancel(line), 0);
    ASSERT_EQ(klov_line_send_data(line, 3, 100, 1, nullptr, 0), 1);
    EXPECT_EQ(klov_line_send_data(line, 3, 100, 1, nullptr, 0), 0);
    EXPECT_EQ(klov_line_error(line), KLOV_ERR_BUSY);
    EXPECT_EQ(klov_line_cancel(line), 1);
    EXPECT_EQ(klov_line_cancel(line), 0);
    // Nothing more goes out, also once the timer has run out.
    clock.now += 500;
    EXPECT_NE(poll(), 1);
    EXPECT_EQ(io.writes, 1);
    EXPECT_EQ(klov_line_get_retries(line, 0), 0);

    // The next exchange goes out at once under the next sequence number:
    // a late answer to the cancelled one is not taken for its answer.
    ASSERT_EQ(klov_line_send_data(line, 3, 100, 1, nullptr, 0), 1);
    feed(3, TYPE_ACK, 1);
    EXPECT_EQ(poll(), 0);
    feed(3, TYPE_ACK, 2);
    EXPECT_EQ(poll(), 1);
    EXPECT_EQ(klov_line_get_retries(line, 0), 0);
}

TEST_F(LineWait, CancelEndsAnInitialize) {
    ASSERT_EQ(klov_line_send_init(line, 4, 100, 3), 1);
    EXPECT_EQ(klov_line_cancel(line), 1);
    ASSERT_EQ(klov_line_send_data(line, 4, 100, 1, nullptr, 0), 1);
    feed(4, TYPE_ACK, 1);
    EXPECT_EQ(poll(), 1);
}

}  // namespace
}  // namespace klov::testing
