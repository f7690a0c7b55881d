// The traffic log of KLOV32.dll on Windows: switched on by the directory
// C:\QXLOG\KLOV, records appended to C:\QXLOG\KLOV\KLOV.LOG in text mode, so
// that every line feed, also one among a packet's raw bytes, reaches the
// file as CR LF. The packets go to a port identifier that names no port:
// the write fails unnoticed and the record is still written.
#include <windows.h>

#include <gtest/gtest.h>

#include <klov32.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

// A test sets up the directory, sends packets and compares the log's bytes with text rebuilt from
// the same packets. The time cannot be predicted, so time_at checks it in the log and passes it on
// to tx_record; with_crlf then applies the text mode conversion. The switch is state on disk, so
// the fixture clears the tree before and after a test, and two runs at once would disturb each
// other. Exchange state in the library outlasts a test, hence the fresh addresses and the ending
// of the exchange in send.
constexpr const char *kRoot = "C:\\QXLOG";
constexpr const char *kDirectory = "C:\\QXLOG\\KLOV";
constexpr const char *kFile = "C:\\QXLOG\\KLOV\\KLOV.LOG";
constexpr int32_t kNoPort = 63;  // valid range, never opened

using Bytes = std::vector<uint8_t>;

// True for a file as well as a directory; a failed query counts as absent.
bool exists(const char *path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

void remove_path(const char *path) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    // DeleteFileA refuses a read-only file, so the attributes are reset first.
    SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
    // The kind is looked up because two tests put a file where the directory belongs, or a
    // directory where the log file belongs.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveDirectoryA(path);
    } else {
        DeleteFileA(path);
    }
}

// Removes C:\QXLOG and what the tests put into it.
void clean() {
    // Innermost first, since RemoveDirectoryA removes only an empty directory. Failures are
    // ignored here; SetUp checks the outcome.
    remove_path("C:\\QXLOG\\KLOV\\KLOV.LOG");
    remove_path(kDirectory);
    remove_path(kRoot);
}

std::optional<std::string> read_file(const char *path) {
    // Binary mode keeps CR LF as it is in the file; text mode would hide the carriage returns
    // under test. A missing file gives nullopt, an empty one an empty string.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The packet that klov_send_data sends in the first exchange with address.
Bytes first_packet(int32_t address, const Bytes &payload) {
    uint8_t out[512];
    // Sequence number 1 matches only while the address has had no earlier exchange.
    const int32_t n = klov_make_packet(address, TYPE_DATA, 1, payload.data(), static_cast<int32_t>(payload.size()), out,
                                       static_cast<int32_t>(sizeof out));
    return n < 0 ? Bytes{} : Bytes(out, out + n);
}

// The record of a packet sent, with "\n" line feeds and the time as
// "HH:MM:SS.mmm".
std::string tx_record(const std::string &time, const Bytes &frame) {
    std::string raw;
    for (uint8_t b : frame) {
        // The raw field stops at the first zero byte, as a C string does, while the list below
        // covers the whole frame.
        if (b == 0) break;
        raw += static_cast<char>(b);
    }
    std::string list;
    char entry[8];
    for (uint8_t b : frame) {
        // Bytes print as signed numbers with three digits: 0x0A gives "+010|" and 0xFF gives
        // "-001|". An entry takes 5 characters and a terminator, which fits in 8.
        std::snprintf(entry, sizeof entry, "%+04d|", static_cast<int>(static_cast<int8_t>(b)));
        list += entry;
    }
    // A frame of 512 bytes needs 2560 characters for the list and at most 512 for the raw field,
    // so 4096 leaves room for the rest.
    char line[4096];
    std::snprintf(line, sizeof line, "Time=%s Tx=%-30s TxBytes= %-20s BytesSent=%-4d\n", time.c_str(), raw.c_str(),
                  list.c_str(), static_cast<int>(frame.size()));
    return line;
}

std::string with_crlf(const std::string &text) {
    std::string out;
    for (char c : text) {
        // A carriage return already present is not looked at, so "\r\n" becomes "\r\r\n", as in a
        // text mode write.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Checks "Time=HH:MM:SS.mmm " at offset and returns the time text.
std::string time_at(const std::string &log, std::size_t offset) {
    // The size is tested first because compare throws when offset lies beyond the end. It also
    // ensures that all 12 characters of the time are there.
    if (log.size() < offset + 22 || log.compare(offset, 5, "Time=") != 0) {
        ADD_FAILURE() << "no time field at " << offset << " in: " << log;
        return "";
    }
    const std::string time = log.substr(offset + 5, 12);
    int h = -1, m = -1, s = -1, ms = -1;
    char tail = 0;
    // Four conversions are wanted: a fifth would mean a character left over after the
    // milliseconds.
    EXPECT_EQ(std::sscanf(time.c_str(), "%2d:%2d:%2d.%3d%c", &h, &m, &s, &ms, &tail), 4) << time;
    EXPECT_TRUE(h >= 0 && h <= 23 && m >= 0 && m <= 59 && s >= 0 && s <= 59 && ms >= 0 && ms <= 999) << time;
    // sscanf also accepts a one-digit hour, as in "9:05:07.123"; the fixed positions of the
    // separators rule that out.
    EXPECT_EQ(time[2], ':');
    EXPECT_EQ(time[5], ':');
    EXPECT_EQ(time[8], '.');
    return time;
}

// Sends payload to address with the log as it is, and ends the exchange
// (klov_master_build_packet ends a pending one), so that the next send is
// accepted.
void send(int32_t address, const Bytes &payload) {
    // A failed assertion leaves only this helper, and the calling test runs on.
    ASSERT_EQ(klov_send_data(kNoPort, address, 100, 0, payload.data(), static_cast<int32_t>(payload.size())), 1)
        << "a write to a port that goes nowhere still counts as sent";
    uint8_t scratch[512];
    // Only the side effect matters; the packet built is thrown away. Address 200 is clear of those
    // from next_address, which start at 11.
    ASSERT_GT(klov_master_build_packet(0, 200, 0, 0, nullptr, 0, scratch), 0);
}

class TrafficLog : public ::testing::Test {
protected:
    void SetUp() override {
        clean();
        // A file held open elsewhere would survive clean, and old records would then spoil the
        // comparisons.
        ASSERT_FALSE(exists(kRoot)) << "cannot clean " << kRoot;
        ASSERT_TRUE(CreateDirectoryA(kRoot, nullptr));
    }
    void TearDown() override { clean(); }
    static void switch_on() { ASSERT_TRUE(CreateDirectoryA(kDirectory, nullptr)); }

    // Each test talks to its own address, so that its first exchange has
    // sequence number 1.
    static int32_t next_address() {
        // Static, because a new fixture object is made for each test while the library keeps its
        // sequence numbers for the whole run.
        static int32_t address = 10;
        return ++address;
    }
};

}  // namespace

TEST_F(TrafficLog, NothingIsWrittenWithoutTheDirectory) {
    send(next_address(), {'a', 'b', 'c'});
    EXPECT_FALSE(exists(kDirectory));
    EXPECT_FALSE(exists(kFile));
}

TEST_F(TrafficLog, ARecordEndsInCarriageReturnLineFeed) {
    switch_on();
    EXPECT_FALSE(exists(kFile)) << "loading the library writes nothing";
    const int32_t address = next_address();
    const Bytes payload = {'a', 'b', 'c'};
    const Bytes packet = first_packet(address, payload);
    ASSERT_FALSE(packet.empty());
    send(address, payload);

    const std::string log = read_file(kFile).value_or("<no log file>");
    const std::string expected = with_crlf(tx_record(time_at(log, 0), packet));
    EXPECT_EQ(log, expected);
    // Guards the next line, where size minus 2 would wrap around on a shorter log.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
}

TEST_F(TrafficLog, ALineFeedAmongTheRawBytesBecomesCarriageReturnLineFeed) {
    switch_on();
    const int32_t address = next_address();
    const Bytes payload = {'a', 0x0A, 'b'};
    const Bytes packet = first_packet(address, payload);
    send(address, payload);

    const std::string log = read_file(kFile).value_or("<no log file>");
    EXPECT_EQ(log, with_crlf(tx_record(time_at(log, 0), packet)));
    std::size_t line_feeds = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i] == '\n') {
            ++line_feeds;
            ASSERT_GT(i, 0u);
            EXPECT_EQ(log[i - 1], '\r') << "a line feed without a carriage return at " << i;
        }
    }
    // The count holds only while no other byte in the raw field is 0x0A.
    EXPECT_EQ(line_feeds, 2u) << "the raw byte 0x0A and the end of the record";
    EXPECT_NE(log.find("+010|"), std::string::npos) << "the byte list shows the byte as it was";
}

TEST_F(TrafficLog, RecordsAreAppendedInOrder) {
    switch_on();
    // Clears what earlier tests left in the counter, so that the later reading covers these two
    // sends alone.
    klov_get_log_failures(1);
    const int32_t first = next_address();
    const int32_t second = next_address();
    send(first, {'1'});
    send(second, {'2', '2'});
    EXPECT_EQ(klov_get_log_failures(0), 0) << "a record written was counted as lost";

    const std::string log = read_file(kFile).value_or("<no log file>");
    const std::string one = with_crlf(tx_record(time_at(log, 0), first_packet(first, {'1'})));
    ASSERT_GT(log.size(), one.size());
    // The second record must begin exactly where the first ends; a stray byte between them fails
    // the time check.
    const std::string two = with_crlf(tx_record(time_at(log, one.size()), first_packet(second, {'2', '2'})));
    EXPECT_EQ(log, one + two);
}

TEST_F(TrafficLog, RemovingTheDirectorySwitchesTheLogOffCreatingItOn) {
    switch_on();
    send(next_address(), {'x'});
    ASSERT_TRUE(exists(kFile));
    ASSERT_TRUE(DeleteFileA(kFile));
    ASSERT_TRUE(RemoveDirectoryA(kDirectory));

    // The library stays loaded, so the missing directory must be noticed at the send itself. This
    // record must not turn up later either, as the new file is expected to hold only the one for
    // 'z'.
    send(next_address(), {'y'});
    EXPECT_FALSE(exists(kDirectory));
    EXPECT_FALSE(exists(kFile));

    switch_on();
    const int32_t address = next_address();
    send(address, {'z'});
    const std::string log = read_file(kFile).value_or("<no log file>");
    EXPECT_EQ(log, with_crlf(tx_record(time_at(log, 0), first_packet(address, {'z'}))))
        << "the next frame's record is the first line of a new file";
}

TEST_F(TrafficLog, AFileNamedLikeTheDirectoryGivesNoRecordAndNoHarm) {
    const HANDLE file = CreateFileA(kDirectory, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The handle was opened without sharing, so it must be closed before the file can be read or
    // deleted.
    CloseHandle(file);
    klov_get_log_failures(1);
    send(next_address(), {'a'});
    EXPECT_EQ(read_file(kDirectory).value_or("<unreadable>"), "");
    EXPECT_FALSE(exists(kFile));
    // The path exists but cannot contain KLOV.LOG, so the record counts as lost.
    EXPECT_EQ(klov_get_log_failures(0), 1) << "the lost record was not counted";
}

TEST_F(TrafficLog, ALogFileThatCannotBeOpenedGivesNoRecordAndNoHarm) {
    switch_on();
    ASSERT_TRUE(CreateDirectoryA(kFile, nullptr)) << "a directory where the log file would be";
    klov_get_log_failures(1);
    send(next_address(), {'a'});
    send(next_address(), {'b'});
    const DWORD attributes = GetFileAttributesA(kFile);
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    // Two sends give 2, so the first failure does not stop the counting.
    EXPECT_EQ(klov_get_log_failures(0), 2) << "each lost record is counted once";
}
