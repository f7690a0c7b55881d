// The virtual line on its own: what a program writes at one device arrives
// at the other, changed only by the faults asked for, repeatably per seed.
#include "virtual_line.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using klov::vline::Direction;
using klov::vline::DirectionCounts;
using klov::vline::Faults;
using klov::vline::VirtualLine;
using Bytes = std::vector<std::uint8_t>;

// Guards against a hang only; no result depends on how long anything takes.
constexpr auto kGuard = std::chrono::seconds(20);

// A device opened the way a serial application opens it: raw, no echo.
class Device {
public:
    explicit Device(const std::string &path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) {
            throw std::runtime_error("cannot open " + path);
        }
        termios settings{};
        tcgetattr(fd_, &settings);
        cfmakeraw(&settings);
        tcsetattr(fd_, TCSANOW, &settings);
    }
    ~Device() { close(fd_); }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    void send(const Bytes &bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t put = write(fd_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(put, 0);
            done += static_cast<std::size_t>(put);
        }
    }

    // Reads until `count` bytes came, or the guard ran out (then fewer).
    Bytes receive(std::size_t count) const {
        Bytes got;
        const auto give_up = std::chrono::steady_clock::now() + kGuard;
        while (got.size() < count && std::chrono::steady_clock::now() < give_up) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) {
                continue;
            }
            std::uint8_t chunk[512];
            const std::size_t want = std::min(sizeof chunk, count - got.size());
            const ssize_t n = read(fd_, chunk, want);
            if (n > 0) {
                got.insert(got.end(), chunk, chunk + n);
            }
        }
        return got;
    }

    // Bytes waiting now, without waiting for more.
    int waiting() const {
        int n = 0;
        ioctl(fd_, FIONREAD, &n);
        return n;
    }

private:
    int fd_ = -1;
};

// Waits until the relay's counts satisfy `done` (the relay runs on its own
// thread), within the guard.
bool wait_for(const VirtualLine &line, Direction direction,
              const std::function<bool(const DirectionCounts &)> &done) {
    const auto give_up = std::chrono::steady_clock::now() + kGuard;
    while (!done(line.counts(direction))) {
        if (std::chrono::steady_clock::now() >= give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Bytes every_byte_value(std::size_t repeats) {
    Bytes bytes;
    for (std::size_t r = 0; r < repeats; ++r) {
        for (int v = 0; v < 256; ++v) {
            bytes.push_back(static_cast<std::uint8_t>(v));
        }
    }
    return bytes;
}

Bytes random_bytes(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    Bytes bytes(count);
    for (auto &b : bytes) {
        b = static_cast<std::uint8_t>(generator());
    }
    return bytes;
}

TEST(VirtualLine, CleanLineCarriesEveryByteValueUnchangedBothWays) {
    VirtualLine line;
    line.start();
    Device a(line.device_a());
    Device b(line.device_b());
    // Bytes a terminal would otherwise translate or act on: CR, LF, ^C, ^S,
    // ^Q, DEL, EOF, 0xFF and NUL all appear here.
    const Bytes forth = every_byte_value(4);
    Bytes back = every_byte_value(3);
    std::reverse(back.begin(), back.end());

    a.send(forth);
    b.send(back);
    EXPECT_EQ(b.receive(forth.size()), forth);
    EXPECT_EQ(a.receive(back.size()), back);

    line.stop();
    const DirectionCounts ab = line.counts(Direction::a_to_b);
    const DirectionCounts ba = line.counts(Direction::b_to_a);
    EXPECT_EQ(ab.relayed, forth.size());
    EXPECT_EQ(ba.relayed, back.size());
    EXPECT_EQ(ab.dropped + ab.corrupted + ab.overflowed, 0U);
    EXPECT_EQ(ba.dropped + ba.corrupted + ba.overflowed, 0U);
    // Nothing is echoed back to the sender.
    EXPECT_EQ(a.waiting(), 0);
    EXPECT_EQ(b.waiting(), 0);
}

TEST(VirtualLine, CorruptionFlipsExactlyOneBitOfEveryByte) {
    Faults faults;
    faults.corrupt = 1.0;
    faults.seed = 7;
    VirtualLine line(faults);
    line.start();
    Device a(line.device_a());
    Device b(line.device_b());
    const Bytes sent = every_byte_value(8);

    a.send(sent);
    const Bytes got = b.receive(sent.size());
    ASSERT_EQ(got.size(), sent.size());
    std::array<int, 8> flips_per_bit{};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto difference = static_cast<std::uint8_t>(sent[i] ^ got[i]);
        ASSERT_EQ(std::popcount(difference), 1) << "byte " << i;
        ++flips_per_bit[static_cast<std::size_t>(std::countr_zero(difference))];
    }
    // The flipped bit is chosen at random, not always the same one.
    for (std::size_t bit = 0; bit < 8; ++bit) {
        EXPECT_GT(flips_per_bit[bit], 0) << "bit " << bit;
    }
    // The relay counts a byte after handing it on; stopping it settles the counts.
    line.stop();
    const DirectionCounts counts = line.counts(Direction::a_to_b);
    EXPECT_EQ(counts.corrupted, sent.size());
    EXPECT_EQ(counts.relayed, sent.size());
    EXPECT_EQ(counts.dropped, 0U);
}

TEST(VirtualLine, DroppingEverythingDeliversNothingAndCountsIt) {
    Faults faults;
    faults.drop = 1.0;
    VirtualLine line(faults);
    line.start();
    Device a(line.device_a());
    Device b(line.device_b());
    const Bytes sent = random_bytes(3000, 5);

    a.send(sent);
    b.send(sent);
    ASSERT_TRUE(wait_for(line, Direction::a_to_b,
                         [&](const DirectionCounts &c) { return c.dropped == sent.size(); }));
    ASSERT_TRUE(wait_for(line, Direction::b_to_a,
                         [&](const DirectionCounts &c) { return c.dropped == sent.size(); }));
    line.stop();
    // Every byte has been taken by the relay and none was handed on.
    EXPECT_EQ(b.waiting(), 0);
    EXPECT_EQ(a.waiting(), 0);
    for (Direction d : {Direction::a_to_b, Direction::b_to_a}) {
        const DirectionCounts counts = line.counts(d);
        EXPECT_EQ(counts.relayed, 0U);
        EXPECT_EQ(counts.corrupted, 0U);
    }
}

// What one line with these faults makes of `sent` from a to b.
Bytes pass_through(const Faults &faults, const Bytes &sent, DirectionCounts *counts) {
    VirtualLine line(faults);
    line.start();
    Device a(line.device_a());
    Device b(line.device_b());
    a.send(sent);
    EXPECT_TRUE(wait_for(line, Direction::a_to_b, [&](const DirectionCounts &c) {
        return c.relayed + c.dropped == sent.size();
    }));
    *counts = line.counts(Direction::a_to_b);
    return b.receive(static_cast<std::size_t>(counts->relayed));
}

TEST(VirtualLine, SameSeedGivesTheSameFaults) {
    Faults faults;
    faults.drop = 0.1;
    faults.corrupt = 0.1;
    faults.seed = 42;
    const Bytes sent = random_bytes(4000, 9);

    DirectionCounts first_counts, second_counts, other_counts;
    const Bytes first = pass_through(faults, sent, &first_counts);
    const Bytes second = pass_through(faults, sent, &second_counts);
    faults.seed = 43;
    const Bytes other = pass_through(faults, sent, &other_counts);

    // Some bytes were hit at all, and the rest arrived.
    EXPECT_GT(first_counts.dropped, 0U);
    EXPECT_GT(first_counts.corrupted, 0U);
    EXPECT_EQ(first.size(), sent.size() - first_counts.dropped);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first_counts.dropped, second_counts.dropped);
    EXPECT_EQ(first_counts.corrupted, second_counts.corrupted);
    EXPECT_NE(first, other);
}

TEST(VirtualLine, TapSeesExactlyWhatArrives) {
    Faults faults;
    faults.corrupt = 0.3;
    faults.drop = 0.1;
    VirtualLine line(faults);
    Bytes tapped_forth, tapped_back;
    line.set_tap([&](Direction direction, std::span<const std::uint8_t> bytes) {
        Bytes &into = direction == Direction::a_to_b ? tapped_forth : tapped_back;
        into.insert(into.end(), bytes.begin(), bytes.end());
    });
    line.start();
    Device a(line.device_a());
    Device b(line.device_b());
    const Bytes sent = random_bytes(2000, 4);
    a.send(sent);
    ASSERT_TRUE(wait_for(line, Direction::a_to_b, [&](const DirectionCounts &c) {
        return c.relayed + c.dropped == sent.size();
    }));
    const Bytes got = b.receive(static_cast<std::size_t>(line.counts(Direction::a_to_b).relayed));
    line.stop();  // the tap's vectors belong to the relay's thread until here
    EXPECT_EQ(tapped_forth, got);
    EXPECT_NE(tapped_forth, sent);
    EXPECT_TRUE(tapped_back.empty());
}

TEST(VirtualLine, DelayedBytesArriveInOrder) {
    Faults faults;
    faults.delay_ms = 15;
    VirtualLine line(faults);
    line.start();
    Device a(line.device_a());
    Device b(line.device_b());
    Bytes all;
    // Several writes while earlier bytes are still held back.
    for (std::uint64_t part = 0; part < 5; ++part) {
        const Bytes piece = random_bytes(300, part);
        a.send(piece);
        all.insert(all.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(b.receive(all.size()), all);
}

TEST(VirtualLine, BytesSentBeforeTheFarDeviceIsOpenedWaitForIt) {
    VirtualLine line;
    line.start();
    const Bytes sent = every_byte_value(2);
    {
        Device a(line.device_a());
        a.send(sent);
        ASSERT_TRUE(wait_for(line, Direction::a_to_b,
                             [&](const DirectionCounts &c) { return c.relayed == sent.size(); }));
    }
    // Nobody had b open while the bytes crossed; a has been closed since.
    Device b(line.device_b());
    EXPECT_EQ(b.receive(sent.size()), sent);
}

TEST(VirtualLine, LineStaysUpWhenADeviceIsClosedAndOpenedAgain) {
    VirtualLine line;
    line.start();
    Device b(line.device_b());
    for (std::uint64_t round = 0; round < 3; ++round) {
        Device a(line.device_a());
        const Bytes sent = random_bytes(200, round);
        a.send(sent);
        EXPECT_EQ(b.receive(sent.size()), sent) << "round " << round;
        b.send(sent);
        EXPECT_EQ(a.receive(sent.size()), sent) << "round " << round;
    }
}

TEST(VirtualLine, StartsAgainAfterStop) {
    VirtualLine line;
    Device a(line.device_a());
    Device b(line.device_b());
    const Bytes sent = random_bytes(100, 3);
    line.start();
    a.send(sent);
    EXPECT_EQ(b.receive(sent.size()), sent);
    line.stop();
    a.send(sent);  // waits in the terminal until the relay runs again
    line.start();
    EXPECT_EQ(b.receive(sent.size()), sent);
    line.stop();
    EXPECT_EQ(line.counts(Direction::a_to_b).relayed, 2 * sent.size());
}

TEST(VirtualLine, RunLoopEndsWhenItsFlagIsSet) {
    VirtualLine line;
    std::atomic<bool> stop{false};
    std::thread relay([&] { line.run(stop); });
    Device a(line.device_a());
    Device b(line.device_b());
    const Bytes sent = random_bytes(64, 11);
    a.send(sent);
    EXPECT_EQ(b.receive(sent.size()), sent);
    stop = true;
    line.wake();
    relay.join();  // hangs here, and the test times out, if the flag is ignored
    EXPECT_EQ(line.counts(Direction::a_to_b).relayed, sent.size());
}

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vline-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        path_ = pattern;
    }
    ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(VirtualLine, LinksNameTheDevicesAndGoAway) {
    TemporaryDirectory dir;
    const std::string prefix = (dir.path() / "line").string();
    {
        VirtualLine line;
        line.link(prefix);
        EXPECT_EQ(line.link_a(), prefix + "-a");
        EXPECT_EQ(std::filesystem::read_symlink(prefix + "-a"), line.device_a());
        EXPECT_EQ(std::filesystem::read_symlink(prefix + "-b"), line.device_b());
        // A device opened through its link is the line's device.
        line.start();
        Device a(prefix + "-a");
        Device b(prefix + "-b");
        const Bytes sent = random_bytes(50, 1);
        a.send(sent);
        EXPECT_EQ(b.receive(sent.size()), sent);
        line.unlink_links();
        EXPECT_FALSE(std::filesystem::is_symlink(prefix + "-a"));
        EXPECT_FALSE(std::filesystem::is_symlink(prefix + "-b"));
        line.link(prefix);
    }
    // The destructor removed them.
    EXPECT_FALSE(std::filesystem::is_symlink(prefix + "-a"));
    EXPECT_FALSE(std::filesystem::is_symlink(prefix + "-b"));
}

TEST(VirtualLine, LinkReplacesAStaleLinkButNotAFile) {
    TemporaryDirectory dir;
    const std::string prefix = (dir.path() / "line").string();
    std::filesystem::create_symlink("/nonexistent-device", prefix + "-a");
    VirtualLine line;
    line.link(prefix);
    EXPECT_EQ(std::filesystem::read_symlink(prefix + "-a"), line.device_a());

    const std::string other = (dir.path() / "taken").string();
    std::FILE *file = std::fopen((other + "-a").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_THROW(line.link(other), std::system_error);
    EXPECT_TRUE(std::filesystem::is_regular_file(other + "-a"));
}

TEST(VirtualLine, RefusesProbabilitiesOutsideZeroToOne) {
    struct Case {
        double drop;
        double corrupt;
    };
    for (const Case c : {Case{-0.1, 0}, Case{1.5, 0}, Case{0, -1}, Case{0, 2},
                         Case{std::numeric_limits<double>::quiet_NaN(), 0}}) {
        Faults faults;
        faults.drop = c.drop;
        faults.corrupt = c.corrupt;
        EXPECT_THROW(VirtualLine{faults}, std::invalid_argument) << c.drop << " " << c.corrupt;
    }
}

}  // namespace
