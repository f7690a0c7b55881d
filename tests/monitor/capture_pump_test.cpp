// The queue between a line and its captures: the producer never waits, a
// consumer that falls behind loses whole runs, counted, and the end gives
// up on a stalled consumer at its deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "capture_pump.hpp"

namespace klov::monitor::testing {
namespace {

using namespace std::chrono_literals;

// A consumer that takes nothing until it is let go.
struct gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::vector<std::vector<std::uint8_t>> seen;
    std::atomic<int> entered{0};

    void take(const pumped_run &r) {
        ++entered;
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
        if (!r.idle) seen.push_back(r.bytes);
    }
    void let_go() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

TEST(CapturePump, AStalledConsumerLosesWholeRunsBeyondTheBoundAndTheRestComeInOrder) {
    gate g;
    std::atomic<int> told{0};
    capture_pump pump([&](const pumped_run &r) { g.take(r); }, [&] { ++told; }, 1000);
    const auto now = capture_pump::clock::now();
    std::vector<std::uint8_t> run(300);
    // The first run is taken by the consumer, which then stalls; three more
    // fill the bound, the rest are dropped, and pushing never waits.
    run[0] = 0;
    pump.push(now, 0, run);
    while (g.entered.load() == 0) std::this_thread::sleep_for(1ms);
    const auto began = capture_pump::clock::now();
    for (std::uint8_t k = 1; k <= 8; ++k) {
        run[0] = k;
        pump.push(now, 1, run);
        pump.idle(now);
    }
    EXPECT_LT(capture_pump::clock::now() - began, 500ms) << "a push waited for the consumer";
    EXPECT_EQ(pump.dropped_runs(), 5u);
    EXPECT_EQ(pump.dropped_bytes(), 1500u);
    g.let_go();
    pump.finish(capture_pump::clock::now() + 5s);
    EXPECT_EQ(told.load(), 1) << "the drop is told once";
    ASSERT_EQ(g.seen.size(), 4u);
    for (std::size_t k = 0; k < g.seen.size(); ++k) EXPECT_EQ(g.seen[k][0], k);
}

TEST(CapturePump, TheEndGivesUpOnAStalledConsumerAtItsDeadline) {
    // A consumer that waits on its file as long as the pump lets it.
    std::atomic<int> written{0};
    capture_pump *self = nullptr;
    capture_pump pump([&](const pumped_run &) {
        while (self->keep_waiting()) std::this_thread::sleep_for(1ms);
        ++written;
    });
    self = &pump;
    const std::vector<std::uint8_t> run(10);
    for (int k = 0; k < 5; ++k) pump.push(capture_pump::clock::now(), 0, run);
    EXPECT_TRUE(pump.keep_waiting());
    const auto began = capture_pump::clock::now();
    pump.finish(began + 50ms);
    EXPECT_LT(capture_pump::clock::now() - began, 2s);
    EXPECT_FALSE(pump.keep_waiting());
    // The run being written when the deadline passed ends; the rest are lost.
    EXPECT_EQ(written.load(), 1);
    EXPECT_EQ(pump.dropped_runs(), 4u);
    pump.push(capture_pump::clock::now(), 0, run);
    EXPECT_EQ(pump.dropped_runs(), 4u) << "a push after the end is ignored, not counted";
}

}  // namespace
}  // namespace klov::monitor::testing
