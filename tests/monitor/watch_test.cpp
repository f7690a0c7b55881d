// A live watch: lines printed as the runs come, a capture that reads back
// into the same lines, and the end of the watch.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "monitor_support.hpp"
#include "watch.hpp"

namespace klov::monitor::testing {
namespace {

using file_ptr = std::unique_ptr<std::FILE, int (*)(std::FILE *)>;

// Returns everything written to the file so far. Writes may still be in the stream's buffer and
// the position is at the end, so the file is flushed and rewound before it is read. It stays
// positioned at its end afterwards.
std::string contents(std::FILE *file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    return text;
}

// A newline ends a line and does not start another, so "a\nb\n" gives two lines. An empty line in
// the middle is kept, and text after the last newline counts as a line.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        // Without a further newline nl is npos and the length becomes very large; substr then
        // stops at the end of the text.
        lines.push_back(text.substr(start, nl - start));
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
}

TEST(MonitorWatch, PrintsEachEventAndCapturesWhatReadsBackToTheSameLines) {
    file_ptr out(std::tmpfile(), &std::fclose);
    file_ptr cap(std::tmpfile(), &std::fclose);
    // tmpfile returns null when it can't create a file, and the settings below take the bare
    // pointers.
    ASSERT_TRUE(out && cap);
    watch_settings settings;
    settings.out = out.get();
    settings.capture = cap.get();
    // Run times are given from this start, so start + 10 us is printed and captured as 10.
    const auto start = watch::clock::now();
    watch w(settings, start);
    std::vector<event> heard;
    w.set_listener([&](const event &e) { heard.push_back(e); });

    const bytes data = packet(1, TYPE_DATA, 1, "ping");
    const bytes answer = packet(1, TYPE_RESPONSE, 1, "pong");
    using std::chrono::microseconds;
    // Four bytes are a packet's beginning only, so no event may be heard yet. When the rest comes
    // at 20, the event carries 10, the time of its first byte.
    w.run(start + microseconds(10), 0, std::span(data).first(4));
    EXPECT_TRUE(heard.empty());
    w.run(start + microseconds(20), 0, std::span(data).subspan(4));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].time_us, 10);
    // The answer is lost, so the same data packet at 1500 is a retransmission the slave has
    // already taken, and the answer at 1700 is its stored one.
    w.run(start + microseconds(900), 1, answer, true);
    w.run(start + microseconds(1500), 0, data);
    w.run(start + microseconds(1700), 1, answer);
    // The start of a packet that never ends. It becomes the fifth event only when finish() closes
    // the watch.
    w.run(start + microseconds(1800), 1, hex("10 02 01"));
    w.finish(start + microseconds(2000));
    w.run(start + microseconds(2100), 0, data);  // after the end: ignored

    const std::vector<std::string> printed = split_lines(contents(out.get()));
    ASSERT_EQ(printed.size(), 5u);
    ASSERT_EQ(heard.size(), 5u);
    EXPECT_NE(printed[1].find("[lost]"), std::string::npos);
    EXPECT_NE(printed[2].find("[retransmission, repeat]"), std::string::npos);
    EXPECT_NE(printed[3].find("[stored answer]"), std::string::npos);
    EXPECT_NE(printed[4].find("unfinished"), std::string::npos);

    // The capture must hold the runs as they came, with their times, sides and lost marks;
    // otherwise the replay could not print the same lines, the marks among them.
    const capture_parse parse = parse_capture(contents(cap.get()));
    ASSERT_FALSE(parse.error) << parse.error->describe();
    EXPECT_EQ(parse.result.end_us, 2000);
    std::vector<std::string> replayed;
    for (const event &e : replay(parse.result)) replayed.push_back(text_line(e, parse.result.names));
    EXPECT_EQ(replayed, printed);

    const totals t = w.counts();
    // The lost answer counts as a frame too. The unfinished packet is counted as a framing error
    // instead.
    EXPECT_EQ(t.frames, 4u);
    EXPECT_EQ(t.lost_frames, 1u);
    EXPECT_EQ(t.framing_errors, 1u);
    EXPECT_TRUE(w.output_ok());
    EXPECT_TRUE(w.capture_ok());
}

TEST(MonitorWatch, JsonLinesParseOneByOne) {
    file_ptr out(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(out);
    watch_settings settings;
    settings.out = out.get();
    settings.json = true;
    const auto start = watch::clock::now();
    watch w(settings, start);
    // One run with a stray byte and a packet gives two events, hence two of the three lines.
    w.run(start, 0, join({hex("41"), packet(1, TYPE_INIT, 0)}));
    w.run(start + std::chrono::milliseconds(3), 1, packet(1, TYPE_ACK, 0));
    w.finish(start + std::chrono::milliseconds(4));
    const std::vector<std::string> printed = split_lines(contents(out.get()));
    ASSERT_EQ(printed.size(), 3u);
    const nlohmann::json stray = nlohmann::json::parse(printed[0]);
    const nlohmann::json init = nlohmann::json::parse(printed[1]);
    const nlohmann::json ack = nlohmann::json::parse(printed[2]);
    EXPECT_EQ(stray["kind"], "stray");
    EXPECT_EQ(init["type"], "init");
    EXPECT_EQ(ack["type"], "ack");
    EXPECT_EQ(ack["time_us"], 3000);
    EXPECT_EQ(ack["direction"], "b->a");
    // The acknowledgement matches the initialize before it, so it has no mark, but the key is
    // still there as an empty array.
    EXPECT_TRUE(ack["marks"].empty());
}

TEST(MonitorWatch, AFailedWriteIsKeptAndTheEventsStillCounted) {
    // On Linux this device can be opened for writing, but each write that reaches it fails for
    // want of space. Systems without it skip the test.
    file_ptr full(std::fopen("/dev/full", "w"), &std::fclose);
    if (!full) GTEST_SKIP() << "no /dev/full here";
    watch_settings settings;
    settings.out = full.get();
    const auto start = watch::clock::now();
    watch w(settings, start);
    w.run(start, 0, packet(1, TYPE_INIT, 0));
    w.run(start, 1, packet(1, TYPE_ACK, 0));
    // Asked before any finish(): the failure has to be known while the watch is still running, not
    // only at its end.
    EXPECT_FALSE(w.output_ok());
    EXPECT_EQ(w.counts().frames, 2u);
}

}  // namespace
}  // namespace klov::monitor::testing
