// The response timer over the fake tick count: strictly-greater expiry,
// arithmetic modulo 2^32 across the wrap, and the restart rule.
#include <cstdint>
#include <limits>

#include "link/timer.hpp"
#include "state.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

// The helpers below bind the timer functions to the one record inside the library's shared state,
// and this reference names the same record, so a test can drive the timer through the helpers and
// then read start_tick, limit_ms and frame_ms directly. Time moves only when a test sets the
// fixture's clock.
link::timer_record &link_timer = state.link_timer;
void timer_start(std::uint32_t limit) { link::timer_start(state.link_timer, limit); }
void timer_restart() { link::timer_restart(state.link_timer); }
bool timer_expired() { return link::timer_expired(state.link_timer); }

// Also the last tick before the count wraps to 0, so kMax - 255 lies 256 ticks before the wrap.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

class TimerTest : public LibraryTest {};

TEST_F(TimerTest, ExpiresOnlyWhenElapsedTimeExceedsTheLimit) {
    struct Case {
        const char *name;
        std::uint32_t start;
        std::uint32_t limit;
        std::uint32_t test;
        bool expired;
    };
    // Elapsed time is the unsigned difference test - start. For the start at kMax - 255 and the
    // test at 256 that is 256 + 256 = 512, which exceeds 511 but not 512. With a limit of kMax no
    // difference can be greater, so those rows never expire.
    const Case cases[] = {
        {"limit 500, elapsed 500", 1000, 500, 1500, false},
        {"limit 500, elapsed 501", 1000, 500, 1501, true},
        {"limit 500, tested at the start", 1000, 500, 1000, false},
        {"started 256 before the wrap, limit 511, elapsed 512", kMax - 255, 511, 256, true},
        {"started 256 before the wrap, limit 512, elapsed 512", kMax - 255, 512, 256, false},
        {"limit 0 at the start", 77, 0, 77, false},
        {"limit 0 one millisecond on", 77, 0, 78, true},
        {"limit 2^32-1 one millisecond on", 5, kMax, 6, false},
        {"limit 2^32-1 half the range on", 5, kMax, 5 + 0x80000000u, false},
        {"limit 2^32-1 the whole range on", 5, kMax, 4, false},
        {"limit 2^32-1 started at the top, tested at 0", kMax, kMax, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clock.now = c.start;
        timer_start(c.limit);
        EXPECT_EQ(link_timer.start_tick, c.start);
        EXPECT_EQ(link_timer.limit_ms, c.limit);
        clock.now = c.test;
        EXPECT_EQ(timer_expired(), c.expired);
    }
}

TEST_F(TimerTest, BeforeAnyStartHasExpiredWheneverTheTickIsAboveZero) {
    struct Case {
        std::uint32_t tick;
        bool expired;
    };
    // The results are those of a start tick and a limit of 0: the elapsed time is then the tick
    // itself, and 0 > 0 is false while 1 > 0 is true.
    const Case cases[] = {{0, false}, {1, true}, {500, true}, {kMax, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tick);
        clock.now = c.tick;
        EXPECT_EQ(timer_expired(), c.expired);
    }
}

TEST_F(TimerTest, RestartCountsFromNowAndKeepsTheLimit) {
    clock.now = 1000;
    timer_start(500);
    clock.now = 5000;
    timer_restart();
    EXPECT_EQ(link_timer.start_tick, 5000u);
    EXPECT_EQ(link_timer.limit_ms, 500u);

    clock.now = 5500;
    EXPECT_FALSE(timer_expired());
    clock.now = 5501;
    EXPECT_TRUE(timer_expired());
}

TEST_F(TimerTest, RestartAcrossTheWrapCountsModulo2To32) {
    clock.now = 0;
    timer_start(300);
    // kMax - 99 is 100 ticks before the wrap, so tick 200 is 300 ms on, exactly the limit, and 201
    // is the first expired tick.
    clock.now = kMax - 99;
    timer_restart();
    clock.now = 200;  // 300 ms after the restart
    EXPECT_FALSE(timer_expired());
    clock.now = 201;
    EXPECT_TRUE(timer_expired());
}

TEST_F(TimerTest, StaysExpiredUntilTheNextStartOrRestart) {
    clock.now = 10;
    timer_start(20);
    clock.now = 31;
    EXPECT_TRUE(timer_expired());
    clock.now = 100000;
    EXPECT_TRUE(timer_expired());
    // Asking whether the timer has expired leaves the record as it was, which is why the restart
    // below can still use the limit of 20.
    EXPECT_EQ(link_timer.start_tick, 10u);
    EXPECT_EQ(link_timer.limit_ms, 20u);

    timer_restart();
    EXPECT_FALSE(timer_expired());
}

TEST_F(TimerTest, EachOperationReadsTheTickCountOnce) {
    clock.now = 100;
    // Each read of the clock now advances it by 1, so the clock's value counts the reads. The
    // restart reads 101 and stores it; a second read inside any operation would shift the later
    // values.
    clock.step = 1;
    timer_start(50);
    EXPECT_EQ(clock.now, 101u);
    timer_restart();
    EXPECT_EQ(clock.now, 102u);
    EXPECT_EQ(link_timer.start_tick, 101u);
    EXPECT_FALSE(timer_expired());
    EXPECT_EQ(clock.now, 103u);
}

TEST_F(TimerTest, RestartsNeverStretchAWaitBeyondTheLimitPlusTheLongestFramesTime) {
    // Packet bytes restart the count once every 400 ms against a limit of
    // 500; the wait still ends once limit + frame_ms have passed since the
    // transmission, and a retransmission counts from itself.
    struct Case {
        const char *name;
        std::uint32_t frame_ms;
    };
    for (const Case &c : {Case{"the unseen rate's frame", link::UNSEEN_RATE_FRAME_MS}, Case{"a slow line's", 2240}}) {
        SCOPED_TRACE(c.name);
        // Run again for each case, since both share one fixture and the first leaves its clock and
        // timer record changed.
        SetUp();
        clock.now = 1000;
        timer_start(500);
        link_timer.frame_ms = c.frame_ms;
        // For a frame_ms of 2240 the bound is 3740. The loop's last restart is at 3400, whose own
        // limit would run to 3900, yet the timer expires at 3741.
        const std::uint32_t bound = 1000 + 500 + c.frame_ms;
        for (std::uint32_t t = 1400; t < bound; t += 400) {
            clock.now = t;
            link::timer_restart_for_packet_bytes(link_timer, 1);
            ASSERT_EQ(link_timer.start_tick, t);
        }
        clock.now = bound - 100;
        // One more than the 100 ms to the bound, because expiry is strictly after it.
        EXPECT_EQ(link::timer_remaining(link_timer), 101u) << "the bound is nearer than the restart's limit";
        clock.now = bound;
        EXPECT_FALSE(timer_expired());
        EXPECT_EQ(link::timer_remaining(link_timer), 1u);
        clock.now = bound + 1;
        EXPECT_TRUE(timer_expired()) << "a count restarted less than 500 ms ago";
        EXPECT_EQ(link::timer_remaining(link_timer), 0u);

        // A plain restart moves the start of the bound as well. The packet restart 400 ms later is
        // measured against this new start, so 800 ms after it the timer still runs.
        timer_restart();
        clock.now += 400;
        link::timer_restart_for_packet_bytes(link_timer, 1);
        clock.now += 400;
        EXPECT_FALSE(timer_expired()) << "a retransmission's wait counts from itself";
    }
}

TEST_F(TimerTest, ALimitOf2To32Minus1NeverExpiresWhateverTheFramesTime) {
    clock.now = 5;
    timer_start(kMax);
    // Limit plus frame_ms would wrap to kMax - 1 in 32 bits, and the elapsed kMax at tick 4 would
    // then count as expired. The sum must not wrap.
    link_timer.frame_ms = kMax;
    for (std::uint32_t t : {6u, 0x80000000u, 4u}) {
        clock.now = t;
        EXPECT_FALSE(timer_expired());
    }
}

TEST_F(TimerTest, AWriteShowsTheLongestFramesTime) {
    struct Case {
        const char *name;
        std::uint32_t took_ms;
        std::int32_t length;
        std::uint32_t frame_ms;
    };
    // A timed write is scaled up to 512 bytes after adding 1 ms to its duration: 8 bytes in 34 ms
    // give 35 * (512 / 8) = 2240. In the last row that addition alone would wrap to 0, so the
    // result stays at kMax.
    const Case cases[] = {
        {"a write that returned at once", 0, 8, link::UNSEEN_RATE_FRAME_MS},
        {"8 bytes in 34 ms, 2400 baud", 34, 8, 35u * 64u},
        {"512 bytes in 4267 ms, 1200 baud", 4267, 512, 4268},
        {"8 bytes in 5000 ms, a stalled line", 5000, 8, 5001u * 64u},
        {"a tick count's worth for one byte", kMax, 1, kMax},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        link::timer_note_write(link_timer, c.took_ms, c.length);
        EXPECT_EQ(link_timer.frame_ms, c.frame_ms);
    }
    // Relies on the last case having left kMax in the record; a length of 0 has no rate to scale
    // and must leave frame_ms unchanged.
    link::timer_note_write(link_timer, 1000, 0);
    EXPECT_EQ(link_timer.frame_ms, kMax) << "a write of no bytes shows nothing";
}

}  // namespace
}  // namespace klov::testing
