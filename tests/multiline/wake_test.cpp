// klov_line_wake: another thread ends a call blocked on a line at once, on
// real pseudo-terminals behind the virtual line; a wake that comes first is
// kept for the next call; the line works on afterwards.
#include <klov32.h>
#include <tty32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "pty.hpp"
#include "relay.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::int32_t kAddress = 9;

struct Port {
    explicit Port(const std::string &device) : id(ttyOpenPort(device.c_str(), 115200)) {}
    ~Port() {
        if (id >= 0) ttyClosePort(id);
    }
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;
    std::int32_t id;
};

struct Line {
    explicit Line(std::int32_t port) : line(klov_line_new(port)) {}
    ~Line() { klov_line_free(line); }
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;
    klov_line *line;
};

long elapsed_ms(clock_type::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count());
}

// Runs call on a thread of its own, wakes the line after 100 ms, and gives
// the call's result and how long it took.
template <class Call>
std::pair<std::int32_t, long> woken_after_a_while(klov_line *line, Call call) {
    std::atomic<std::int32_t> result{-100};
    const auto began = clock_type::now();
    std::thread blocked([&] { result = call(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(klov_line_wake(line), 1);
    blocked.join();
    return {result.load(), elapsed_ms(began)};
}

class Wake : public ::testing::Test {
protected:
    void SetUp() override {
        relay.start();
        master_port = std::make_unique<Port>(relay.device_a());
        slave_port = std::make_unique<Port>(relay.device_b());
        ASSERT_GE(master_port->id, 0);
        ASSERT_GE(slave_port->id, 0);
        master = std::make_unique<Line>(master_port->id);
        ASSERT_NE(master->line, nullptr);
    }

    // One exchange answered by a slave on the other end, served on this
    // thread's partner: 1 when the answer came.
    std::int32_t answered_exchange() {
        Line slave(slave_port->id);
        klov_line_slave_initialize(slave.line, kAddress);
        std::atomic<bool> stop{false};
        std::thread serving([&] {
            std::uint8_t buffer[KLOV_RECEIVE_PAYLOAD_MAX];
            std::int32_t length = 0;
            while (!stop.load()) {
                if (ttyWaitInQue(slave_port->id, 20) < 0) return;
                while (klov_line_get_data(slave.line, buffer, &length, sizeof buffer) == 1) {
                    klov_line_send_response(slave.line, buffer, length);
                }
            }
        });
        const std::uint8_t message[2] = {0x10, 0x20};
        std::uint8_t answer[8];
        std::int32_t length = 0;
        const std::int32_t result =
            klov_line_exchange(master->line, kAddress, message, 2, answer, &length, sizeof answer, 1000, 2);
        stop = true;
        serving.join();
        return result == 1 && length == 2 && answer[0] == 0x10 ? 1 : result;
    }

    klov::line::virtual_line relay;
    std::unique_ptr<Port> master_port, slave_port;
    std::unique_ptr<Line> master;
};

TEST_F(Wake, EndsAWaitAtOnce) {
    const auto [result, took] = woken_after_a_while(master->line, [&] { return klov_line_wait(master->line, 20000); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(klov_line_error(master->line), KLOV_ERR_WOKEN);
    EXPECT_LT(took, 5000) << "the wait ran on after the wake";
    // Taken once: the next wait runs its time.
    EXPECT_EQ(klov_line_wait(master->line, 30), 0);
    EXPECT_EQ(klov_line_error(master->line), KLOV_ERR_NONE);
}

TEST_F(Wake, EndsAnExchangeAndTheNextStartsClean) {
    // Nobody answers: without the wake this exchange would take 4 x 5 s.
    const auto [result, took] = woken_after_a_while(master->line, [&] {
        std::uint8_t answer[8];
        std::int32_t length = 0;
        return klov_line_exchange(master->line, kAddress, nullptr, 0, answer, &length, sizeof answer, 5000, 3);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(klov_line_error(master->line), KLOV_ERR_WOKEN);
    EXPECT_LT(took, 5000);
    EXPECT_EQ(klov_line_cancel(master->line), 0) << "the woken exchange is no longer pending";
    EXPECT_EQ(answered_exchange(), 1);
}

TEST_F(Wake, AWakeBeforeTheCallIsKeptForIt) {
    // Two wakes before any call count as one.
    EXPECT_EQ(klov_line_wake(master->line), 1);
    EXPECT_EQ(klov_line_wake(master->line), 1);
    std::uint8_t answer[8];
    std::int32_t length = 0;
    const auto began = clock_type::now();
    EXPECT_EQ(klov_line_exchange(master->line, kAddress, nullptr, 0, answer, &length, sizeof answer, 5000, 3), -1);
    EXPECT_EQ(klov_line_error(master->line), KLOV_ERR_WOKEN);
    EXPECT_LT(elapsed_ms(began), 2000);
    // Nothing was sent for it.
    EXPECT_EQ(ttyWaitInQue(slave_port->id, 100), 0);
    EXPECT_EQ(answered_exchange(), 1);
}

TEST(WakeArguments, ANullLine) { EXPECT_EQ(klov_line_wake(nullptr), 0); }

}  // namespace
