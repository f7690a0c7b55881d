/*
 * Replaces the platform's clock, sleep and log paths and the tty32 port with in-memory fakes, so
 * that tests drive the library without a device or real time. Both sides meet in one FakePort and
 * one FakeClock per process: a test fills the receive queue or sets hooks, the library polls,
 * reads and writes through the tty functions, and the test then inspects the recorded calls. The
 * wait functions end in the status poll and the queued write in the plain write, so they are
 * recorded as those kinds. The fakes outlive a test, so state must be reset between tests.
 */
#include "support/fakes.hpp"

#include <tty32.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "log/traffic_log.hpp"
#include "state.hpp"

namespace klov::testing {

// Spaces are skipped wherever they stand, even inside a byte: "1 0 02" gives the bytes 10 02. An
// odd number of digits throws, and empty text gives no bytes.
Bytes hex(const std::string &text) {
    Bytes out;
    int nibbles = 0;
    unsigned value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c == ' ')
            continue;
        else
            throw std::invalid_argument("bad hex: " + text);
        value = value * 16 + static_cast<unsigned>(digit);
        if (++nibbles == 2) {
            out.push_back(static_cast<std::uint8_t>(value));
            nibbles = 0;
            value = 0;
        }
    }
    if (nibbles != 0) throw std::invalid_argument("odd hex: " + text);
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    char buf[4];
    for (std::uint8_t b : bytes) {
        // The separator depends on whether anything is written yet, so there is no leading or
        // trailing space. Four chars hold the space, two digits and the terminator.
        std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
        out += buf;
    }
    return out;
}

std::vector<Bytes> FakePort::writes() const {
    std::vector<Bytes> out;
    for (const PortCall &call : calls) {
        if (call.kind == PortCall::Kind::Write) out.push_back(call.bytes);
    }
    return out;
}

std::size_t FakePort::count(PortCall::Kind kind) const {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [kind](const PortCall &c) { return c.kind == kind; }));
}

FakePort &fake_port() {
    static FakePort port;
    return port;
}

FakeClock &fake_clock() {
    static FakeClock clock;
    return clock;
}

namespace {
std::string log_directory_path;
std::string log_file_path;
}  // namespace

void set_log_directory(const std::string &directory) {
    log_directory_path = directory;
    log_file_path = directory + "/KLOV.LOG";
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "klov32-test-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so afterwards pattern itself holds the directory's
    // name.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened gives nullopt, which tells it apart from an empty one.
std::optional<std::string> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
#ifdef _WIN32
    // The log is appended in text mode, which on Windows writes every line
    // feed as CR LF. Dropping the CR before each LF gives back exactly the
    // bytes composed, which the tests compare; tests/windows checks the
    // CR LF in the file itself.
    std::string composed;
    for (std::size_t i = 0; i < content.size(); ++i) {
        // Only a CR directly before an LF goes: CR CR LF becomes CR LF.
        if (!(content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n')) composed += content[i];
    }
    content = composed;
#endif
    return content;
}

void reset_library_state() {
    state = {};
    log::forget_log_history();
}

void LibraryTest::SetUp() {
    reset_library_state();
    port = FakePort{};
    clock = FakeClock{};
    set_log_directory("/nonexistent/klov-test-log-off");
}

}  // namespace klov::testing

// ---- the platform seams the tests replace --------------------------------

namespace klov::platform {

std::uint32_t tick_ms() {
    testing::FakeClock &c = testing::fake_clock();
    // Returns the time before the step: from 100 with a step of 5, successive calls give 100, then
    // 105.
    const std::uint32_t now = c.now;
    c.now += c.step;
    return now;
}

void sleep_ms(std::uint32_t ms) {
    testing::FakeClock &c = testing::fake_clock();
    // Records the time at which the sleep began, so this must come before the clock advances.
    c.sleeps.push_back({c.now, ms});
    if (c.sleeps_advance) c.now += ms;
}

wall_time local_time() { return testing::fake_clock().local; }

// The pointer refers to the stored string and holds only until the next set_log_directory.
const char *log_directory() { return testing::log_directory_path.c_str(); }
const char *log_file() { return testing::log_file_path.c_str(); }

}  // namespace klov::platform

// ---- tty32 ----------------------------------------------------------------

using klov::testing::fake_port;
using Kind = klov::testing::PortCall::Kind;

extern "C" {

int32_t ttyComStatInQue(int32_t port) {
    auto &p = fake_port();
    p.calls.push_back({Kind::Stat, port, 0, {}});
    // Runs before the count is taken, so bytes that the hook queues are seen by this same poll.
    if (p.on_status) p.on_status();
    if (p.forced_status) return *p.forced_status;
    return static_cast<int32_t>(p.receive_queue.size());
}

int32_t ttyReadCommByte(int32_t port, int32_t *cell) {
    auto &p = fake_port();
    p.calls.push_back({Kind::Read, port, 0, {}});
    // The attempt is already recorded, and cell is left untouched.
    if (p.read_takes_nothing || p.receive_queue.empty()) return 0;
    // Garbage in the upper bits: only the low 8 bits may be used.
    *cell = static_cast<int32_t>(0x7A5A0000u | p.receive_queue.front());
    p.receive_queue.pop_front();
    return 1;
}

int32_t ttyWaitInQue(int32_t port, int32_t /*timeout_ms*/) {
    // The fake never waits: the queue is what it is until the test feeds it.
    return ttyComStatInQue(port);
}

int32_t ttyWaitInQueEx(int32_t port, int32_t timeout_ms, intptr_t /*wake*/) { return ttyWaitInQue(port, timeout_ms); }

int32_t ttyQueueCommBlock(int32_t port, const uint8_t *data, int32_t count, int32_t *left_us) {
    if (left_us != nullptr) *left_us = 0;
    return ttyWriteCommBlock(port, data, count);
}

// The fake port has no descriptor: its waiting bytes are the count.
int32_t ttyGetWaitHandle(int32_t port, intptr_t *handle) {
    const int32_t waiting = ttyComStatInQue(port);
    // The handle is written only when the count is 0; otherwise the caller's value stays as it
    // was.
    if (waiting == 0) *handle = -1;
    return waiting;
}

int32_t ttyFlushComm(int32_t port, int32_t queue) {
    auto &p = fake_port();
    p.calls.push_back({Kind::Flush, port, queue, {}});
    // Other queue values are recorded but leave the waiting bytes in place.
    if (queue == 1) p.receive_queue.clear();
    return 0;
}

int32_t ttyWriteCommBlock(int32_t port, const uint8_t *data, int32_t count) {
    auto &p = fake_port();
    // A negative count gives an empty block instead of a reversed range; the record and the result
    // keep the count as passed.
    klov::testing::Bytes bytes(data, data + std::max(count, 0));
    p.calls.push_back({Kind::Write, port, count, bytes});
    // The hook comes after the record, so it finds this write already in calls and can queue a
    // reply for the next poll.
    if (p.on_write) p.on_write(bytes);
    return count;
}

}  // extern "C"
