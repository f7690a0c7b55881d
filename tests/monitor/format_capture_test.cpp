// The monitor's output lines and JSON objects, and captures that read back
// into the same lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "capture.hpp"
#include "format.hpp"
#include "monitor_support.hpp"

namespace klov::monitor::testing {
namespace {

// Renders one line per event in event order, without the wire bytes, so comparing two results
// checks the count, order and wording of whole event sequences at once.
std::vector<std::string> lines_of(const std::vector<event> &events, const side_names &names) {
    std::vector<std::string> out;
    for (const event &e : events) out.push_back(text_line(e, names));
    return out;
}

// Each case is a raw wire string decoded alone and compared with its full line, so a change in any
// column's width or wording fails here. Source 0 prints as a->b and source 1 as b->a. The
// acknowledgement carries [unmatched] because nothing precedes it that it could answer.
TEST(MonitorFormat, TextLinesOfEachKind) {
    const side_names names = line_side_names();
    struct text_case {
        const char *name;
        std::string input;
        std::size_t source;
        std::string line;
    };
    // The damaged and swapped cases are the first packet altered with its check bytes 31 95 kept.
    // Turning 63 into 64 raises the plain sum of the bytes by one, hence "bad sum". Swapping 61
    // and 62 leaves that sum as it was, so only the second, order-dependent sum can notice, hence
    // "bad second sum". In the dropped pair, 10 41 is neither a doubled DLE nor a delimiter. It is
    // left out of the payload, and the remaining bytes still pass the check.
    const text_case cases[] = {
        {"a data packet", "10 02 01 11 61 62 63 31 95 10 03", 0,
         "         0 us  a->b  data      address   1  seq  1  ok              3 bytes 61 62 63 |abc|"},
        {"an acknowledgement", "10 02 05 02 EC 0C 10 03", 1,
         "         0 us  b->a  ack       address   5  seq  0  ok              no payload  [unmatched]"},
        {"a damaged packet", "10 02 01 11 61 62 64 31 95 10 03", 0,
         "         0 us  a->b  data      address   1  seq  1  bad sum         3 bytes 61 62 64 |abd|"},
        // The longest verdict keeps its two spaces before the payload.
        {"two payload bytes swapped", "10 02 01 11 62 61 63 31 95 10 03", 0,
         "         0 us  a->b  data      address   1  seq  1  bad second sum  3 bytes 62 61 63 |bac|"},
        {"a dropped pair", "10 02 01 11 10 41 61 62 63 31 95 10 03", 0,
         "         0 us  a->b  data      address   1  seq  1  ok              3 bytes 61 62 63 |abc|  [dropped pair]"},
        {"an empty body", "10 02 10 03", 0,
         "         0 us  a->b  body      0 bytes, no address or control byte  short           no payload"},
        {"stray bytes", "0D 0A", 1, "         0 us  b->a  stray     2 bytes outside any packet: 0D 0A |..|"},
        {"a packet cut off by the end", "10 02 01", 0,
         "         0 us  a->b  FRAMING   unfinished packet of 3 bytes, cut off by the end: 10 02 01"},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<event> events = decode_all(hex(c.input), c.source);
        // Fatal, because the next line indexes the first event. It also shows that each input
        // yields exactly one event, even those that hold no complete packet.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(text_line(events[0], names), c.line);
    }
}

TEST(MonitorFormat, TheWireBytesFollowOnASecondLineWhenAsked) {
    const std::vector<event> events = decode_all(packet(1, TYPE_DATA, 1, "abc"));
    ASSERT_EQ(events.size(), 1u);
    const std::string line = text_line(events[0], line_side_names(), true);
    // With the wire bytes asked for, the first line drops the payload's hex and keeps only its
    // text, since the second line shows those bytes anyway. The indent of 21 is the time column
    // (13 characters), two spaces, the four of "a->b" and two more, which puts "wire" under the
    // kind.
    EXPECT_EQ(line, "         0 us  a->b  data      address   1  seq  1  ok              3 bytes |abc|\n" +
                        std::string(21, ' ') + "wire 10 02 01 11 61 62 63 31 95 10 03");
}

TEST(MonitorFormat, JsonObjectsCarryEveryField) {
    traffic_decoder d;
    // The request goes through the same decoder first so that the response has something to
    // answer. Without it the response would also be marked unmatched, and the marks compared below
    // would not be "lost" alone.
    d.feed(10, 0, packet(1, TYPE_DATA, 1, "a\x01"));
    std::vector<event> answer = d.feed(20, 1, packet(1, TYPE_RESPONSE, 1, "ok"), true);
    ASSERT_EQ(answer.size(), 1u);
    const nlohmann::json j = json_object(answer[0], line_side_names());
    EXPECT_EQ(j["time_us"], 20);
    EXPECT_EQ(j["direction"], "b->a");
    EXPECT_EQ(j["kind"], "frame");
    EXPECT_EQ(j["lost"], true);
    EXPECT_EQ(j["address"], 1);
    EXPECT_EQ(j["type"], "response");
    EXPECT_EQ(j["sequence"], 1);
    EXPECT_EQ(j["length"], 2);
    EXPECT_EQ(j["payload"], "6F 6B");
    EXPECT_EQ(j["text"], "ok");
    EXPECT_EQ(j["check"], "ok");
    EXPECT_EQ(j["marks"], nlohmann::json::array({"lost"}));
    EXPECT_EQ(j["wire"], tool::format_hex(packet(1, TYPE_RESPONSE, 1, "ok")));

    // Fields that make no sense for a kind are absent rather than null or false, so a reader of
    // the JSON has to test for the key before using it.
    const nlohmann::json stray = json_object(decode_all(hex("41"))[0], line_side_names());
    EXPECT_EQ(stray["kind"], "stray");
    EXPECT_FALSE(stray.contains("lost"));
    EXPECT_FALSE(stray.contains("check"));
    const nlohmann::json bad = json_object(decode_all(hex("10 02 01 11 62 61 63 31 95 10 03"))[0], line_side_names());
    EXPECT_EQ(bad["check"], "bad second sum");
    // A second DLE STX arrives before the first packet's DLE ETX. Index 0 takes the packet that
    // was cut, and "cut_by" tells this case from one cut by the end of the input.
    const nlohmann::json cut = json_object(decode_all(hex("10 02 01 10 02"))[0], line_side_names());
    EXPECT_EQ(cut["kind"], "unfinished");
    EXPECT_EQ(cut["cut_by"], "next packet");
    // A body too short for an address and a control byte has no such fields.
    const nlohmann::json headless = json_object(decode_all(hex("10 02 01 10 03"))[0], line_side_names());
    EXPECT_EQ(headless["kind"], "frame");
    EXPECT_FALSE(headless.contains("address"));
    EXPECT_FALSE(headless.contains("type"));
    EXPECT_FALSE(headless.contains("sequence"));
    EXPECT_EQ(headless["length"], 0);
    EXPECT_EQ(headless["check"], "short");
    // A JSON line is one line whatever the payload holds.
    const nlohmann::json odd = json_object(decode_all(packet(1, TYPE_DATA, 1, "\n\"\\"))[0], line_side_names());
    EXPECT_EQ(odd.dump().find('\n'), std::string::npos);
    // The text field replaces the newline with a dot but keeps the quote and the backslash as they
    // are; escaping those is left to the JSON writer.
    EXPECT_EQ(odd["text"], ".\"\\");
}

TEST(MonitorFormat, TotalsCountFramesFailuresAndFramingErrors) {
    totals t;
    // Two stray bytes, a good packet, one with a wrong sum, one with a dropped pair that still
    // passes, and an unfinished one. The unfinished packet is not counted as a frame, which gives
    // 3 frames and 2 passing. The wrong sum counts as a failed check, not as a framing error.
    const bytes input = join({hex("41 42"), packet(1, TYPE_DATA, 1, "x"), hex("10 02 01 11 61 62 64 31 95 10 03"),
                              hex("10 02 01 11 10 41 61 62 63 31 95 10 03"), hex("10 02 01")});
    for (const event &e : decode_all(input)) t.add(e);
    EXPECT_EQ(t.frames, 3u);
    EXPECT_EQ(t.passing, 2u);
    EXPECT_EQ(t.framing_errors, 2u);  // the dropped pair and the packet cut off by the end
    EXPECT_EQ(t.stray_bytes, 2u);
    EXPECT_FALSE(t.clean());
    EXPECT_EQ(t.summary(), "3 frames (2 pass the check, 1 fail), 2 framing errors, 2 stray bytes");
    totals good;
    for (const event &e : decode_all(packet(1, TYPE_DATA, 1, "x"))) good.add(e);
    EXPECT_TRUE(good.clean());
}

// A capture written to a file and read back.
std::string write_capture(const side_names &names, const std::vector<captured_run> &runs,
                          std::optional<std::int64_t> end) {
    // The temporary file is removed when the pointer closes it, after the text has been read. The
    // checks in this function are EXPECT ones because the fatal ASSERT forms need a function that
    // returns void.
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::tmpfile(), &std::fclose);
    EXPECT_NE(file, nullptr);
    capture_writer writer(file.get(), names);
    for (const captured_run &r : runs) EXPECT_TRUE(writer.run(r));
    // Without an end time no end line is written, which is how a capture broken off midway looks.
    if (end) {
        EXPECT_TRUE(writer.end(*end));
    }
    // Besides going back to the start, this is the repositioning that C requires on a stream
    // between writing and reading.
    std::rewind(file.get());
    std::string text;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, n);
    return text;
}

TEST(MonitorCapture, AReadBackCaptureGivesTheSameLines) {
    const side_names names = line_side_names();
    const bytes data = packet(1, TYPE_DATA, 1, "hello");
    const bytes answer = packet(1, TYPE_RESPONSE, 1, "olleh");
    // Eight runs give six events: the packet split after its third byte is joined from two runs,
    // and the empty run yields none. The data and answer sent again at 2100 and 2500 become the
    // retransmission and the stored answer. The last run is a packet that never ends.
    const std::vector<captured_run> runs = {
        {0, 0, false, hex("41")},
        {150, 0, false, bytes(data.begin(), data.begin() + 3)},
        {260, 0, false, bytes(data.begin() + 3, data.end())},
        {900, 1, true, answer},
        {2100, 0, false, data},
        {2500, 1, false, answer},
        {2600, 1, false, {}},
        {3000, 0, false, hex("10 02 01")},
    };
    // As the monitor decodes the watch.
    traffic_decoder live;
    std::vector<event> watched;
    for (const captured_run &r : runs) {
        for (event &e : live.feed(r.time_us, r.source, r.bytes, r.lost)) watched.push_back(std::move(e));
    }
    // Only finishing reports the packet still open at 3000; without this the watched list would be
    // one event short of the replay.
    for (event &e : live.finish()) watched.push_back(std::move(e));

    const std::string text = write_capture(names, runs, 3100);
    EXPECT_EQ(text.substr(0, text.find('\n')), "klov capture 1");
    const capture_parse parse = parse_capture(text);
    ASSERT_FALSE(parse.error) << parse.error->describe();
    EXPECT_EQ(parse.result.names, names);
    EXPECT_EQ(parse.result.end_us, 3100);
    // The empty run must survive the round trip too, although it produces no line.
    ASSERT_EQ(parse.result.runs.size(), runs.size());
    const std::vector<std::string> expected = lines_of(watched, names);
    EXPECT_EQ(lines_of(replay(parse.result), names), expected);
    // Guards the indexing below. The searches that follow make sure that the compared lines really
    // hold the marks, since two lists that both lack them would also be equal.
    ASSERT_EQ(expected.size(), 6u);
    EXPECT_NE(expected[0].find("stray"), std::string::npos);
    EXPECT_NE(expected[2].find("[lost]"), std::string::npos);
    EXPECT_NE(expected[3].find("[retransmission, repeat]"), std::string::npos);
    EXPECT_NE(expected[4].find("[stored answer]"), std::string::npos);
    EXPECT_NE(expected[5].find("cut off by the end"), std::string::npos);
}

TEST(MonitorCapture, ACaptureWithoutItsEndIsReadAsFarAsItGoes) {
    const std::string text = write_capture({"device", "link"}, {{5, 1, false, packet(3, TYPE_ACK, 4)}}, std::nullopt);
    const capture_parse parse = parse_capture(text);
    ASSERT_FALSE(parse.error);
    // A missing end line is no error; it only leaves the end time unset.
    EXPECT_FALSE(parse.result.end_us);
    const std::vector<event> events = replay(parse.result);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(text_line(events[0], parse.result.names).substr(0, 20), "         5 us  link ");
}

TEST(MonitorCapture, BrokenCapturesSayWhere) {
    struct broken_case {
        const char *name;
        std::string text;
        std::size_t line;
    };
    const std::string head = "klov capture 1\nside 0 a->b\nside 1 b->a\n";
    const broken_case cases[] = {
        {"empty", "", 1},
        {"not a capture", "10 02 01 11\n", 1},
        {"another version", "klov capture 2\n", 1},
        {"no side", "klov capture 1\n", 2},
        {"sides out of order", "klov capture 1\nside 1 b->a\n", 2},
        {"a side without a name", "klov capture 1\nside 0\n", 2},
        {"a side name with a control character", "klov capture 1\nside 0 a\tb\n", 2},
        {"a time that is no number", head + "run 12x 0 10 02\n", 4},
        {"a negative side", head + "run 12 -1 10 02\n", 4},
        {"a side beyond the named ones", head + "run 12 2 10 02\n", 4},
        {"bytes that are not hex", head + "run 12 0 10 0G\n", 4},
        {"an unknown line", head + "comment 12\n", 4},
        {"a line after the end", head + "end 5\nrun 6 0 41\n", 5},
    };
    for (const broken_case &c : cases) {
        SCOPED_TRACE(c.name);
        const capture_parse parse = parse_capture(c.text);
        ASSERT_TRUE(parse.error);
        EXPECT_EQ(parse.error->line, c.line) << parse.error->describe();
    }
    // A time of 2^64 - 1 is a whole number, only past the largest.
    for (const std::string line : {"run 18446744073709551615 0 10 02\n", "end 18446744073709551615\n"}) {
        // The message must name the range, unlike that for 12x, which is no number at all.
        const capture_parse parse = parse_capture(head + line);
        ASSERT_TRUE(parse.error) << line;
        EXPECT_NE(parse.error->describe().find("the time 18446744073709551615 is past the largest"), std::string::npos)
            << parse.error->describe();
    }
    // Comments, blank lines and CR LF line ends are fine.
    const capture_parse fine = parse_capture("# made by hand\r\nklov capture 1\r\n\r\nside 0 a->b\r\nrun 1 0 41\r\n");
    ASSERT_FALSE(fine.error) << fine.error->describe();
    // One named side is enough as long as no run refers to another. The header may come after a
    // comment, and the carriage return must not end up in the run's bytes.
    ASSERT_EQ(fine.result.runs.size(), 1u);
    EXPECT_EQ(fine.result.runs[0].bytes, hex("41"));
}

TEST(MonitorCapture, AFailedWriteIsReported) {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> full(std::fopen("/dev/full", "w"), &std::fclose);
    // The device exists on some systems only. Where it does, opening succeeds and writing fails
    // for lack of space.
    if (!full) GTEST_SKIP() << "no /dev/full here";
    capture_writer writer(full.get(), line_side_names());
    // So short a run would fit in the stream's buffer, so the failure can show in this call only
    // if the writer flushes before it returns.
    EXPECT_FALSE(writer.run({0, 0, false, hex("41")}));
    EXPECT_FALSE(writer.good());
}

}  // namespace
}  // namespace klov::monitor::testing
