// Test doubles linked into the unit tests in place of tty32 and the
// platform's clock and log location, and a fixture that restores every
// process-wide record of the library to its load-time value.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace klov::testing {

using Bytes = std::vector<std::uint8_t>;

// Parses "10 02 01" into bytes.
Bytes hex(const std::string &text);
std::string to_hex(std::span<const std::uint8_t> bytes);

// A scriptable serial port. Every tty32 call is recorded in order.
struct PortCall {
    enum class Kind { Stat, Read, Flush, Write } kind;
    std::int32_t port;
    std::int32_t argument;  // the queue of a flush, the count of a write
    Bytes bytes;            // the bytes of a write
    bool operator==(const PortCall &) const = default;
};

struct FakePort {
    std::deque<std::uint8_t> receive_queue;
    std::vector<PortCall> calls;
    // When set, ttyComStatInQue returns this instead of the queue's size.
    std::optional<std::int32_t> forced_status;
    // When true, ttyReadCommByte takes no byte and returns 0.
    bool read_takes_nothing = false;
    // Called after every ttyWriteCommBlock with the bytes written, for
    // example to queue the peer's answer.
    std::function<void(const Bytes &)> on_write;
    // Called at every ttyComStatInQue before it answers, for example to let
    // noise keep arriving.
    std::function<void()> on_status;

    void feed(std::span<const std::uint8_t> bytes) {
        receive_queue.insert(receive_queue.end(), bytes.begin(), bytes.end());
    }
    void feed(const std::string &hex_text) { feed(hex(hex_text)); }
    // The bytes of every write, in order.
    std::vector<Bytes> writes() const;
    std::size_t count(PortCall::Kind kind) const;
};

FakePort &fake_port();

// A settable millisecond tick count; each read advances it by step. Every
// sleep_ms is recorded (when it began, how long) and, when sleeps_advance is
// set, advances the count by its length.
struct FakeClock {
    struct sleep {
        std::uint32_t at;
        std::uint32_t ms;
    };
    std::uint32_t now = 0;
    std::uint32_t step = 0;
    bool sleeps_advance = false;
    std::vector<sleep> sleeps;
    platform::wall_time local{0, 0, 0, 0};
};

FakeClock &fake_clock();

// Points the traffic log at directory (the log is on while it exists).
void set_log_directory(const std::string &directory);

// A new directory under the system's temporary directory, removed with all
// it holds when the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string &path);

// Restores every process-wide record of the library to its load-time value.
void reset_library_state();

// Resets the library, the port, the clock, and points the log at a
// directory that does not exist.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    FakePort &port = fake_port();
    FakeClock &clock = fake_clock();
};

}  // namespace klov::testing
