// Runs of stray bytes: the stray events of one side that follow each other
// closely are one line, and what ends a run.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "format.hpp"
#include "hex.hpp"
#include "monitor_support.hpp"
#include "stray_runs.hpp"

namespace klov::monitor::testing {
namespace {

// A run of bytes from a side at a time, through the decoder and the joiner.
struct timed_run {
    std::int64_t time_us;
    std::size_t source;
    std::string bytes;
    // Passed on to the decoder with the bytes. Dropped bytes never join delivered ones, even when
    // the times are close.
    bool lost = false;
};

// What each printed event is: its kind, side and wire bytes.
struct shown {
    event_kind kind;
    std::size_t source;
    // Compared as text with the output of format_hex, so it must be written the same way: upper
    // case pairs with one space between them.
    std::string wire;
};

// Sends all runs through one decoder and one joiner, so what either still holds from one run meets
// the next. A negative idle_at, the default, leaves out the idle step. finish() then brings out
// the run still being held; without it the last line of a case would be missing.
std::vector<event> joined(const std::vector<timed_run> &runs, std::int64_t idle_at = -1) {
    traffic_decoder decoder(2);
    stray_joiner strays;
    std::vector<event> out;
    for (const timed_run &r : runs) strays.add(r.time_us, decoder.feed(r.time_us, r.source, hex(r.bytes), r.lost), out);
    if (idle_at >= 0) strays.idle(idle_at, out);
    strays.finish(out);
    return out;
}

TEST(StrayRuns, CloseStrayRunsOfASideAreOneLineAndAnythingElseEndsThem) {
    // A whole packet, so the decoder reports it as a frame. In the run "42 " + abc a single feed
    // gives a stray event and then a frame, and the 42 must still join the 41 held from before.
    const std::string abc = "10 02 01 11 61 62 63 31 95 10 03";
    struct Case {
        const char *name;
        std::vector<timed_run> runs;
        std::vector<shown> want;
    };
    // The two pause cases fix the limit from both sides: 43 comes STRAY_GAP_US + 1 after the 42
    // and starts a new line, while a byte exactly STRAY_GAP_US after the other still joins.
    const std::vector<Case> cases = {
        {"byte by byte, 1 ms apart",
         {{0, 0, "68"}, {1000, 0, "65"}, {2000, 0, "6C"}, {3000, 0, "6C"}, {4000, 0, "6F"}},
         {{event_kind::stray, 0, "68 65 6C 6C 6F"}}},
        {"a pause longer than the gap ends a run",
         {{0, 0, "41"}, {1000, 0, "42"}, {1000 + STRAY_GAP_US + 1, 0, "43"}},
         {{event_kind::stray, 0, "41 42"}, {event_kind::stray, 0, "43"}}},
        {"a pause of exactly the gap does not",
         {{0, 0, "41"}, {STRAY_GAP_US, 0, "42"}},
         {{event_kind::stray, 0, "41 42"}}},
        {"a packet ends a run, and the bytes after it are a new one",
         {{0, 0, "41"}, {1000, 0, "42 " + abc}, {2000, 0, "0D"}, {3000, 0, "0A"}},
         {{event_kind::stray, 0, "41 42"}, {event_kind::frame, 0, abc}, {event_kind::stray, 0, "0D 0A"}}},
        {"the other side's bytes end a run",
         {{0, 0, "41"}, {1000, 1, "42"}, {2000, 0, "43"}},
         {{event_kind::stray, 0, "41"}, {event_kind::stray, 1, "42"}, {event_kind::stray, 0, "43"}}},
        {"bytes the line dropped are a run of their own",
         {{0, 0, "41"}, {1000, 0, "42", true}, {2000, 0, "43", true}},
         {{event_kind::stray, 0, "41"}, {event_kind::stray, 0, "42 43"}}},
    };
    for (const Case &c : cases) {
        const std::vector<event> got = joined(c.runs);
        // The loop indexes want by the position in got, so the sizes must agree before it starts.
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.want[i].kind) << c.name << " #" << i;
            EXPECT_EQ(got[i].source, c.want[i].source) << c.name << " #" << i;
            EXPECT_EQ(tool::format_hex(got[i].wire), c.want[i].wire) << c.name << " #" << i;
        }
    }
}

TEST(StrayRuns, ARunKeepsTheTimeOfItsFirstByteAndShowsItsText) {
    // The second run comes 1000 us after the first and joins it, but the line keeps 500. CR and LF
    // have no printable form and appear as dots in the text.
    const std::vector<event> got = joined({{500, 0, "68 69"}, {1500, 0, "0D 0A"}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].time_us, 500);
    EXPECT_EQ(text_line(got[0], line_side_names()),
              "       500 us  a->b  stray     4 bytes outside any packet: 68 69 0D 0A |hi..|");
    EXPECT_EQ(json_object(got[0], line_side_names())["text"], "hi..");
}

TEST(StrayRuns, ALongRunIsShownInLinesOfAtMostTheMaximum) {
    std::string many;
    // One feed at one time, so only the length can split it. With the 42 that follows 1 ms later,
    // the last line holds the 10 bytes left over plus 1, which makes 11.
    for (std::size_t i = 0; i < STRAY_RUN_MAX * 2 + 10; ++i) many += "41 ";
    const std::vector<event> got = joined({{0, 0, many}, {1000, 0, "42"}});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].wire.size(), STRAY_RUN_MAX);
    EXPECT_EQ(got[1].wire.size(), STRAY_RUN_MAX);
    EXPECT_EQ(got[2].wire.size(), 11u) << "the rest and the next close run";
}

TEST(StrayRuns, IdleTimeShowsARunOnceItsPauseHasPassed) {
    traffic_decoder decoder(2);
    // Driven by hand instead of through joined(), because the output has to be looked at between
    // the calls.
    stray_joiner strays;
    std::vector<event> out;
    strays.add(0, decoder.feed(0, 0, hex("41")), out);
    // Exactly the gap is not yet a pause: a byte arriving at this moment would still belong to the
    // run.
    strays.idle(STRAY_GAP_US, out);
    EXPECT_TRUE(out.empty()) << "shown before its pause had passed";
    strays.idle(STRAY_GAP_US + 1, out);
    ASSERT_EQ(out.size(), 1u);
    // idle() must have let go of the run it showed. If it still held it, the 41 would come out a
    // second time and out would have three events.
    strays.add(STRAY_GAP_US + 2, decoder.feed(STRAY_GAP_US + 2, 0, hex("42")), out);
    strays.finish(out);
    ASSERT_EQ(out.size(), 2u) << "a byte after the run was shown starts a new one";
    EXPECT_EQ(tool::format_hex(out[1].wire), "42");
}

}  // namespace
}  // namespace klov::monitor::testing
