// The traffic log through the real file code, pointed at a temporary
// directory: the exact form of the records, the raw-text and byte-list
// rules, switching the log by its directory, and logs that cannot be written.
#include <klov32.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "link/transport.hpp"
#include "log/traffic_log.hpp"
#include "state.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

namespace fs = std::filesystem;
using log::log_traffic;
using log::RX;
using log::TX;

std::string spaces(std::size_t n) { return std::string(n, ' '); }

std::string chars(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// The number of raw-text characters: the bytes before the first 0.
std::size_t raw_length(const Bytes &frame) {
    // With no 0 in the frame, find gives end() and the result is the whole size. For 41 42 00 43
    // 44 it is 2, and for a frame starting with 0 it is 0.
    return static_cast<std::size_t>(std::find(frame.begin(), frame.end(), 0) - frame.begin());
}

// The 47 is the fixed text: 17 for "Time=" and the time, 4 for " Tx=", 10 for " TxBytes= ", 11 for
// " BytesSent=", 4 for the length and 1 for the line feed. Both other fields have a minimum width,
// 30 and 20, but no maximum. Eight bytes with the first 0 at offset 3 give 47 + 30 + 40 = 117; an
// empty frame gives 47 + 30 + 20 = 97.
std::size_t expected_record_length(const Bytes &frame) {
    return 47 + std::max<std::size_t>(30, raw_length(frame)) + std::max<std::size_t>(20, 5 * frame.size());
}

// The record as the C library's formatted print makes it from the two
// format strings, for comparison with the library's own formatting.
std::string reference_record(std::int32_t direction, const Bytes &frame, platform::wall_time t) {
    const std::string raw = chars(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(raw_length(frame))));
    std::string list;
    for (std::uint8_t b : frame) {
        char entry[8];
        // The cast to int8_t makes the value signed before it is widened, so 0xFC prints as -4 and
        // not as 252. In "%+04d|" the sign counts towards the width of 4, which gives "-004|".
        // Each entry is thus 5 characters, and with the terminator it fits the 8-byte buffer.
        std::snprintf(entry, sizeof entry, "%+04d|", static_cast<int>(static_cast<std::int8_t>(b)));
        list += entry;
    }
    const bool tx = direction != 0;
    // An upper bound: the fixed text and both fields, plus the most filling that either can need
    // (30 and 20), plus spare room for the terminator. A buffer too small would cut the text while
    // snprintf still returned the full length.
    std::string out(47 + raw.size() + list.size() + 30 + 20 + 8, '\0');
    const int n = std::snprintf(out.data(), out.size(),
                                tx ? "Time=%02d:%02d:%02d.%03d Tx=%-30s TxBytes= %-20s BytesSent=%-4d\n"
                                   : "Time=%02d:%02d:%02d.%03d Rx=%-30s RxBytes= %-20s BytesRecd=%-4d\n",
                                t.hour, t.minute, t.second, t.millisecond, raw.c_str(), list.c_str(),
                                static_cast<int>(frame.size()));
    // The count n leaves out the terminator, so this drops both the terminator and the unused
    // tail.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A record taken apart again. It is read from its end, where the fields
// have fixed widths once the length field is known, so that raw bytes that
// look like labels cannot mislead it.
struct ParsedRecord {
    // Taken from the label at the end of the record; the two labels further forward must then
    // agree with it.
    bool tx;
    std::string time;        // "hh:mm:ss.mmm"
    std::string raw_field;   // field 5 with its filling
    std::string list_field;  // field 6 with its filling
    Bytes listed;            // the bytes the list names
    // The decimal number as written in the record. It fixes the width of the list and so where
    // every field before it begins.
    std::size_t length;      // field 7
};

std::optional<ParsedRecord> parse_record(const std::string &record) {
    const std::size_t size = record.size();
    // 97 is the shortest possible record, 47 + 30 + 20. The check also keeps the subtractions from
    // the end that follow from wrapping below zero.
    if (size < 97 || record.back() != '\n' || record.compare(0, 5, "Time=") != 0) return std::nullopt;
    ParsedRecord p{};
    // The last 16 characters are the 11 of the label, the 4 of the length field and the line feed.
    const std::string label = record.substr(size - 16, 11);
    if (label == " BytesSent=")
        p.tx = true;
    else if (label != " BytesRecd=")
        return std::nullopt;

    const std::string length_field = record.substr(size - 5, 4);
    // The number is left-justified, so its digits run to the first space, or to all 4 places when
    // find gives npos. "8   " has one digit; a blank field has none and is refused; "1 2 " is
    // refused because a character follows the first space.
    const std::size_t digits = std::min<std::size_t>(length_field.find(' '), 4);
    if (digits == 0 || length_field.find_first_not_of(' ', digits) != std::string::npos) return std::nullopt;
    for (std::size_t i = 0; i < digits; ++i) {
        if (length_field[i] < '0' || length_field[i] > '9') return std::nullopt;
        p.length = p.length * 10 + static_cast<std::size_t>(length_field[i] - '0');
    }

    // The same rule as in expected_record_length: up to 4 bytes the list is filled to 20, and
    // beyond that it takes 5 characters for each byte, so 7 bytes take 35.
    const std::size_t list_width = std::max<std::size_t>(20, 5 * p.length);
    // Checked again now that the width of the list is known. A length field claiming more bytes
    // than the record has room for would otherwise make list_start wrap to a huge offset.
    if (size < 21 + 30 + 10 + list_width + 16) return std::nullopt;
    const std::size_t list_start = size - 16 - list_width;
    p.list_field = record.substr(list_start, list_width);
    for (std::size_t i = 0; i < p.length; ++i) {
        const std::string entry = p.list_field.substr(5 * i, 5);
        // An entry is a sign, three digits and a bar, at offsets 0, 1 to 3 and 4 of its five
        // characters.
        if ((entry[0] != '+' && entry[0] != '-') || entry[4] != '|') return std::nullopt;
        int value = 0;
        for (int k = 1; k <= 3; ++k) {
            if (entry[k] < '0' || entry[k] > '9') return std::nullopt;
            value = value * 10 + (entry[k] - '0');
        }
        if (entry[0] == '-') value = -value;
        // Three digits can name values that no signed byte holds. "-128|" passes, while "+128|"
        // and "-129|" are refused here rather than being folded into some other byte by the casts
        // below.
        if (value < -128 || value > 127) return std::nullopt;
        p.listed.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(value)));
    }
    // Behind the last entry only filling may follow. From 4 bytes on, the entries take up the
    // whole field, the search starts at its end and finds nothing.
    if (p.list_field.find_first_not_of(' ', 5 * p.length) != std::string::npos) return std::nullopt;

    // The label is looked for only at its computed place. If the raw text or the list had a
    // different width than the length field implies, this comparison would fail.
    if (record.substr(list_start - 10, 10) != (p.tx ? " TxBytes= " : " RxBytes= ")) return std::nullopt;
    if (record.substr(17, 4) != (p.tx ? " Tx=" : " Rx=")) return std::nullopt;
    p.time = record.substr(5, 12);
    // The raw text is whatever lies between the two labels, starting at offset 21. The size check
    // above guarantees at least 30 characters, and a longer raw text simply makes the field
    // longer.
    p.raw_field = record.substr(21, list_start - 10 - 21);
    return p;
}

// Points the log at a directory that does not exist yet, so each test begins with logging off and
// turns it on with switch_on. Tests that need an obstacle in place of the directory or the file
// create it themselves.
class TrafficLogTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        log_dir = tmp.path() + "/KLOV";
        log_file = log_dir + "/KLOV.LOG";
        set_log_directory(log_dir);
    }
    // Creating the directory is all it takes to turn the log on. The assertion leaves only this
    // helper when it fails, so the test itself would run on and fail at its own checks.
    void switch_on() const { ASSERT_EQ(mkdir(log_dir.c_str(), 0755), 0); }
    // An empty frame is passed as a null pointer with length 0, so the tests with empty frames
    // also cover the null case.
    void log(std::int32_t direction, const Bytes &frame) const {
        log_traffic(direction, frame.empty() ? nullptr : frame.data(), static_cast<std::int32_t>(frame.size()));
    }
    // A missing file yields a text that cannot equal a record, so an absent log shows up as an
    // ordinary mismatch and not as an exception from an empty optional.
    std::string contents() const { return read_file(log_file).value_or("<no log file>"); }

    TempDir tmp;
    std::string log_dir;
    std::string log_file;
};

// Frames of n bytes counting up from first, wrapping after 0xFF.
Bytes counting(std::size_t n, std::uint8_t first) {
    Bytes out(n);
    // The cast keeps the low 8 bits: starting at 0x9C, which is 156, offset 100 gives 256 and so
    // the byte 0.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// The expected records are written out by hand and do not come from reference_record. They anchor
// the format itself, while the later tests may compare against the formula and the formatted
// print.
TEST_F(TrafficLogTest, WorkedRecordsAreWrittenByteForByte) {
    struct Case {
        const char *name;
        std::int32_t direction;
        const char *frame;
        platform::wall_time time;
        std::string record;
        // A hand-counted length, compared with both the literal and expected_record_length, so
        // that a slip in the table or in the formula shows here.
        std::size_t length;
    };
    const std::vector<Case> cases = {
        {"Tx of the TYPE_INIT packet to address 1",
         TX,
         "10 02 01 00 FC 02 10 03",
         {14, 3, 7, 250},
         "Time=14:03:07.250 Tx=\x10\x02\x01" + spaces(27) +
             " TxBytes= +016|+002|+001|+000|-004|+002|+016|+003| BytesSent=8   \n",
         117},
        {"Rx of a TYPE_ACK from address 5",
         RX,
         "05 02 EC 0C",
         {23, 59, 59, 999},
         "Time=23:59:59.999 Rx=\x05\x02\xEC\x0C" + spaces(26) + " RxBytes= +005|+002|-020|+012| BytesRecd=4   \n",
         97},
        {"Rx of a TYPE_DATA with payload abc",
         RX,
         "01 11 61 62 63 31 95",
         {9, 5, 3, 7},
         "Time=09:05:03.007 Rx=\x01\x11"
         "abc1\x95" +
             spaces(23) + " RxBytes= +001|+017|+097|+098|+099|+049|-107| BytesRecd=7   \n",
         112},
        {"Rx of an empty body",
         RX,
         "",
         {0, 0, 0, 0},
         "Time=00:00:00.000 Rx=" + spaces(30) + " RxBytes= " + spaces(20) + " BytesRecd=0   \n",
         97},
    };
    switch_on();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Records are appended, so the file of the previous case has to go, or contents() would
        // return several records. The first round has no file yet, which is why its absence is
        // accepted.
        ASSERT_TRUE(!fs::exists(log_file) || fs::remove(log_file));
        clock.local = c.time;
        log(c.direction, hex(c.frame));
        EXPECT_EQ(contents(), c.record);
        EXPECT_EQ(c.record.size(), c.length);
        EXPECT_EQ(expected_record_length(hex(c.frame)), c.length);
    }
}

TEST_F(TrafficLogTest, LongestFramesKeepTheirWholeRecord) {
    // A 512-byte packet without a byte 0 (its raw text is all 512 bytes) and
    // a 257-byte body with its first 0 at offset 100.
    Bytes tx_frame(KLOV_PACKET_MAX);
    // The values run from 1 to 255 and start again at 1, so 0 never occurs and the raw text cannot
    // end early.
    for (std::size_t i = 0; i < tx_frame.size(); ++i) tx_frame[i] = static_cast<std::uint8_t>(1 + i % 255);
    Bytes rx_frame = counting(257, 0x9C);

    struct Case {
        const char *name;
        std::int32_t direction;
        Bytes frame;
        std::size_t raw;
    };
    const std::vector<Case> cases = {
        {"512-byte Tx frame", TX, tx_frame, 512},
        {"257-byte Rx frame", RX, rx_frame, 100},
    };
    switch_on();
    clock.local = {12, 34, 56, 789};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(!fs::exists(log_file) || fs::remove(log_file));
        // Confirms that the frame has the intended shape before the log is judged with it.
        ASSERT_EQ(raw_length(c.frame), c.raw);
        log(c.direction, c.frame);
        const std::string record = contents();
        // For the Tx frame this is 47 + 512 + 2560 = 3119 characters, for the Rx frame 47 + 100 +
        // 1285 = 1432. A fixed line buffer inside the log that was too small would show as a
        // shorter record.
        EXPECT_EQ(record.size(), 47 + std::max<std::size_t>(30, c.raw) + 5 * c.frame.size());
        EXPECT_EQ(record, reference_record(c.direction, c.frame, clock.local));
        const std::optional<ParsedRecord> parsed = parse_record(record);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->listed, c.frame);
        EXPECT_EQ(parsed->length, c.frame.size());
    }
}

// The width of 30 is a minimum only: shorter raw text is filled with spaces, 30 bytes fit exactly,
// and anything longer is kept whole. The byte list is not affected by a 0 and names every byte,
// including those behind it.
TEST_F(TrafficLogTest, RawTextStopsBeforeTheFirstZeroAndIsNeverCut) {
    Bytes long_no_zero = counting(31, 0x41);
    Bytes longer_no_zero = counting(45, 0x30);
    Bytes zero_after_33 = counting(36, 0x41);
    // Leaves 33 characters before the 0, already past the minimum width, so the field has neither
    // filling nor any of the bytes behind the 0.
    zero_after_33[33] = 0;

    struct Case {
        const char *name;
        Bytes frame;
        std::string raw_field;
    };
    const std::vector<Case> cases = {
        {"first byte 0, such as a body from address 0", hex("00 11 61 62 63"), spaces(30)},
        {"a 0 in the middle", hex("41 42 00 43 44"), "AB" + spaces(28)},
        {"a 0 at the end", hex("41 42 43 00"), "ABC" + spaces(27)},
        {"exactly 30 bytes without a 0", counting(30, 0x41), chars(counting(30, 0x41))},
        {"31 bytes without a 0", long_no_zero, chars(long_no_zero)},
        {"45 bytes without a 0", longer_no_zero, chars(longer_no_zero)},
        {"36 bytes with the first 0 at offset 33", zero_after_33, chars(counting(33, 0x41))},
    };
    switch_on();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(!fs::exists(log_file) || fs::remove(log_file));
        log(RX, c.frame);
        const std::string record = contents();
        const std::optional<ParsedRecord> parsed = parse_record(record);
        ASSERT_TRUE(parsed.has_value()) << record;
        EXPECT_EQ(parsed->raw_field, c.raw_field);
        EXPECT_EQ(parsed->listed, c.frame);
        EXPECT_EQ(parsed->length, c.frame.size());
        EXPECT_EQ(record.size(), expected_record_length(c.frame));
        EXPECT_EQ(record, reference_record(RX, c.frame, clock.local));
    }
}

// The table covers both sides of the change of sign, 0x7F and 0x80, as well as zero, which carries
// a plus sign.
TEST_F(TrafficLogTest, ByteListEntryIsTheSignedValueWithSignAndThreeDigits) {
    struct Case {
        std::uint8_t byte;
        const char *entry;
    };
    const Case cases[] = {
        {0x10, "+016|"}, {0x02, "+002|"}, {0x00, "+000|"}, {0x01, "+001|"}, {0x64, "+100|"},
        {0x7F, "+127|"}, {0x80, "-128|"}, {0x9C, "-100|"}, {0xFC, "-004|"}, {0xFF, "-001|"},
    };
    switch_on();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        ASSERT_TRUE(!fs::exists(log_file) || fs::remove(log_file));
        log(TX, Bytes{c.byte});
        const std::optional<ParsedRecord> parsed = parse_record(contents());
        ASSERT_TRUE(parsed.has_value());
        // One entry takes 5 of the 20 characters, which leaves 15 for filling.
        EXPECT_EQ(parsed->list_field, std::string(c.entry) + spaces(15));
    }
}

TEST_F(TrafficLogTest, TimeFieldsAreTheLocalTimeWithMillisecondsAndNoDate) {
    struct Case {
        platform::wall_time time;
        const char *text;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, "Time=00:00:00.000 "},
        {{9, 5, 3, 7}, "Time=09:05:03.007 "},
        {{10, 20, 30, 45}, "Time=10:20:30.045 "},
        {{23, 59, 59, 999}, "Time=23:59:59.999 "},
    };
    switch_on();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(!fs::exists(log_file) || fs::remove(log_file));
        clock.local = c.time;
        log(TX, hex("41"));
        // The 18 characters include the space behind the milliseconds, so a date before the time
        // or anything added after it would fail the comparison.
        EXPECT_EQ(contents().substr(0, 18), c.text);
    }
}

TEST_F(TrafficLogTest, TxAndRxRecordsDifferOnlyInTheirThreeLabels) {
    const Bytes frame = hex("01 11 61 62 63 31 95");
    clock.local = {7, 8, 9, 10};
    switch_on();
    log(TX, frame);
    const std::string tx = contents();
    // Without this the Rx record would be appended behind the Tx record, and the sizes compared
    // below would differ.
    ASSERT_TRUE(fs::remove(log_file));
    log(RX, frame);
    const std::string rx = contents();

    ASSERT_EQ(tx.size(), rx.size());
    std::string relabelled = tx;
    // Each pair has labels of equal length, so replacing one does not move the rest. " Tx=" cannot
    // match inside " TxBytes= " because the equals sign must follow the x directly, and the raw
    // text of this frame contains no label.
    for (auto [from, to] : {std::pair{" Tx=", " Rx="}, {" TxBytes= ", " RxBytes= "}, {" BytesSent=", " BytesRecd="}}) {
        const std::size_t at = relabelled.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        relabelled.replace(at, std::string(from).size(), to);
    }
    EXPECT_EQ(relabelled, rx);
    EXPECT_NE(tx, rx);
}

TEST_F(TrafficLogTest, EveryDirectionOtherThanZeroSelectsTheTxForm) {
    const Bytes frame = hex("05 02 EC 0C");
    switch_on();
    // Negative numbers and the largest value are included, so a test for 1 or for a positive
    // number in the log would fail here.
    for (std::int32_t direction : {1, 2, -1, 0x7FFFFFFF}) {
        SCOPED_TRACE(direction);
        ASSERT_TRUE(!fs::exists(log_file) || fs::remove(log_file));
        log(direction, frame);
        EXPECT_EQ(contents(), reference_record(TX, frame, clock.local));
    }
}

TEST_F(TrafficLogTest, LineFeedAmongTheRawBytesIsWrittenAsASingleLf) {
    const Bytes frame = hex("41 0A 42 0D 43");
    switch_on();
    log(TX, frame);
    const std::string record = contents();

    EXPECT_EQ(record.substr(21, 30), "A\nB\rC" + spaces(25));
    EXPECT_EQ(record.size(), expected_record_length(frame));
    // One line feed comes from the raw text and one ends the record. The frame's own 0D is
    // followed by 43, so a CR LF pair could only come from a translation of line ends on writing.
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 2);
    EXPECT_EQ(record.find("\r\n"), std::string::npos);
}

TEST_F(TrafficLogTest, DirectorySwitchesTheLogOnAndOffForTheNextFrame) {
    const Bytes first = hex("01 02");
    const Bytes second = hex("03 04");
    const Bytes third = hex("05 06");

    log(TX, first);
    // With the directory missing, logging neither writes a record nor creates the directory;
    // otherwise the log would turn itself on.
    EXPECT_FALSE(fs::exists(log_dir));

    switch_on();
    log(TX, second);
    EXPECT_EQ(contents(), reference_record(TX, second, clock.local));

    // The count of 2 is the directory and one file, so logging had left nothing else in it.
    ASSERT_EQ(fs::remove_all(log_dir), 2u);
    log(TX, third);
    EXPECT_FALSE(fs::exists(log_dir));

    switch_on();
    log(RX, first);
    // Only the newest record is there: frames logged while the directory was missing are not held
    // back and written later.
    EXPECT_EQ(contents(), reference_record(RX, first, clock.local));
}

TEST_F(TrafficLogTest, RecordsAreAppendedInCallOrderBehindWhatTheFileHeld) {
    switch_on();
    { std::ofstream(log_file, std::ios::binary) << "earlier line\n"; }

    std::string expected = "earlier line\n";
    const std::vector<std::pair<std::int32_t, Bytes>> frames = {
        {TX, hex("10 02 01 00 FC 02 10 03")}, {RX, hex("01 00 FC 02")}, {TX, {}}, {RX, hex("00 FF")}};
    std::uint32_t ms = 0;
    for (const auto &[direction, frame] : frames) {
        // The times end in 111, 222, 333 and 444, so records written out of order or stamped with
        // an old time would not match.
        clock.local = {1, 2, 3, static_cast<int>(ms += 111)};
        log(direction, frame);
        expected += reference_record(direction, frame, clock.local);
    }
    EXPECT_EQ(contents(), expected);
}

// ---- logs that cannot be written --------------------------------------------

TEST_F(TrafficLogTest, LogDirectoryThatIsARegularFileGetsNoRecord) {
    { std::ofstream(log_dir, std::ios::binary) << "not a directory"; }

    // The path of the log file now leads through a regular file, so it cannot be opened. The file
    // in the way has to stay as it was.
    log(TX, hex("10 02 01 00 FC 02 10 03"));
    EXPECT_EQ(read_file(log_dir), "not a directory");

    // The transmission that logs goes on as it would with the log off.
    const Bytes packet = hex("10 02 01 00 FC 02 10 03");
    state.port = link::line_port::tty32(3);
    link::transmit_packet(state, packet.data(), static_cast<std::int32_t>(packet.size()));
    // The packet is written exactly once, and the two other calls to the port are made as well,
    // although the log fails.
    ASSERT_EQ(port.calls.size(), 3u);
    EXPECT_EQ(port.writes(), std::vector<Bytes>{packet});
    EXPECT_EQ(read_file(log_dir), "not a directory");
}

TEST_F(TrafficLogTest, LogFileThatIsADirectoryGetsNoRecord) {
    switch_on();
    // A directory with the name of the log file cannot be opened for writing. The checks below
    // make sure that it is neither replaced nor filled.
    ASSERT_EQ(mkdir(log_file.c_str(), 0755), 0);

    log(RX, hex("05 02 EC 0C"));

    EXPECT_TRUE(fs::is_directory(log_file));
    EXPECT_TRUE(fs::is_empty(log_file));
}

TEST_F(TrafficLogTest, UnwritableLogGetsNoRecord) {
    // Permission bits do not stop root, so the records would be written and the expectations below
    // would fail for no fault of the log.
    if (geteuid() == 0) {
        GTEST_SKIP() << "running as root, which may write whatever the permissions say";
    }
    switch_on();

    // A read-only log file keeps what it held.
    { std::ofstream(log_file, std::ios::binary) << "kept\n"; }
    ASSERT_EQ(chmod(log_file.c_str(), 0444), 0);
    log(TX, hex("41"));
    EXPECT_EQ(read_file(log_file), "kept\n");
    ASSERT_EQ(chmod(log_file.c_str(), 0644), 0);

    // A directory without write permission gets no new file.
    ASSERT_TRUE(fs::remove(log_file));
    // The directory can still be entered and listed, but no entry can be created in it. This
    // differs from the case above, where the file existed and was itself read-only.
    ASSERT_EQ(chmod(log_dir.c_str(), 0555), 0);
    log(TX, hex("41"));
    EXPECT_FALSE(fs::exists(log_file));
    ASSERT_EQ(chmod(log_dir.c_str(), 0755), 0);
}

// ---- every frame length -------------------------------------------------------

TEST_F(TrafficLogTest, RandomFramesGiveRecordsOfTheFormulasLengthThatParseBack) {
    // A fixed seed gives the same frames on every run with the same standard library, so a failing
    // round can be repeated.
    std::mt19937 random(20240611u);
    std::uniform_int_distribution<std::size_t> length_of(0, KLOV_PACKET_MAX);
    std::uniform_int_distribution<int> byte_of(0, 255);
    std::uniform_int_distribution<int> nonzero_byte_of(1, 255);
    switch_on();

    // The first rounds take the lengths at the edges of the fields' widths.
    const std::size_t edges[] = {0, 1, 4, 5, 30, 31, 100, 257, 512};
    const int edge_count = static_cast<int>(std::size(edges));
    for (int round = 0; round < 300; ++round) {
        // Half the frames have no byte 0, so that long raw texts occur.
        const bool zeros = round % 2 == 0;
        Bytes frame(round < edge_count ? edges[round] : length_of(random));
        for (std::uint8_t &b : frame) b = static_cast<std::uint8_t>(zeros ? byte_of(random) : nonzero_byte_of(random));
        // Directions change with a period of 3 and the zeros with a period of 2, so all four
        // combinations come up within any six rounds.
        const std::int32_t direction = round % 3 == 0 ? RX : TX;
        // Different factors keep the fields from moving together, so swapped fields would show.
        // Round 25 gives 01:25:55.925.
        clock.local = {round % 24, round % 60, (round * 7) % 60, (round * 37) % 1000};
        SCOPED_TRACE(round);

        ASSERT_TRUE(!fs::exists(log_file) || fs::remove(log_file));
        log(direction, frame);
        const std::string record = contents();
        ASSERT_EQ(record.size(), expected_record_length(frame));

        const std::optional<ParsedRecord> parsed = parse_record(record);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->tx, direction != RX);
        EXPECT_EQ(parsed->listed, frame);
        EXPECT_EQ(parsed->length, frame.size());
        const std::size_t r = raw_length(frame);
        // The filling is computed only below 30, because 30 - r is unsigned and would wrap to a
        // huge count for longer raw text.
        EXPECT_EQ(parsed->raw_field, chars(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(r))) +
                                         spaces(r < 30 ? 30 - r : 0));
        char time[64];
        std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", clock.local.hour, clock.local.minute,
                      clock.local.second, clock.local.millisecond);
        EXPECT_EQ(parsed->time, time);
    }
}

}  // namespace
}  // namespace klov::testing
