// The virtual line on its own: what a program writes at one device arrives
// at the other, changed only by the faults asked for, repeatably per seed.
#include "relay.hpp"

#include <klov32.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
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

using klov::line::direction;
using klov::line::port_counts;
using klov::line::virtual_line;
using Faults = klov::line::faults;
using Bytes = std::vector<std::uint8_t>;

// Guards against a hang only; no result depends on how long anything takes.
constexpr auto kGuard = std::chrono::seconds(20);

// A device opened the way a serial application opens it: raw, no echo.
class Device {
public:
    // The descriptor belongs to this object from here until the destructor closes it, so a test
    // keeps its end of the line open exactly as long as its Device is in scope.
    explicit Device(const std::string &path) : fd_(klov::line::open_raw(path)) {}
    ~Device() { close(fd_); }
    // A copy would hold the same descriptor and close it a second time, possibly hitting an
    // unrelated file that had got the number since. Declaring these also leaves the class without
    // moves, which is why the bus test keeps its devices behind unique_ptr.
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    void send(const Bytes &bytes) const { klov::line::write_all(fd_, bytes); }

    // Reads until `count` bytes came, or the guard ran out (then fewer).
    Bytes receive(std::size_t count) const {
        // A count of 0 returns an empty vector at once. Callers compare the result with what was
        // sent, so bytes that never came show up as a mismatch instead of a hang.
        Bytes got;
        const auto give_up = std::chrono::steady_clock::now() + kGuard;
        while (got.size() < count && std::chrono::steady_clock::now() < give_up) {
            // The wait is cut into 100 ms steps so that the loop looks at the deadline again even
            // when nothing arrives. A timeout and an interrupted poll both give 0 or less and
            // simply start the next step.
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) {
                continue;
            }
            std::uint8_t chunk[512];
            // Never reads past `count`: for 600 bytes the first read asks for 512 and, if it gets
            // them all, the next for 88. Surplus bytes stay in the terminal, where waiting() can
            // still see them and a later receive() gets them in order.
            const std::size_t want = std::min(sizeof chunk, count - got.size());
            const ssize_t n = read(fd_, chunk, want);
            if (n > 0) {
                got.insert(got.end(), chunk, chunk + n);
            }
        }
        return got;
    }

    // Lends the descriptor for calls this class does not wrap, such as tcflush. It stays owned by
    // the Device and must not be closed by the caller.
    int fd() const { return fd_; }

    // Bytes waiting now, without waiting for more.
    int waiting() const {
        // FIONREAD only reports how many bytes are queued and takes none of them. The count is
        // true for this moment only, so the tests first make sure that the relay has finished with
        // the bytes in question.
        int n = 0;
        ioctl(fd_, FIONREAD, &n);
        return n;
    }

private:
    int fd_ = -1;
};

// Waits until the relay's counts satisfy `done` (the relay runs on its own
// thread), within the guard.
bool wait_for(const klov::line::relay &line, std::size_t port, const std::function<bool(const port_counts &)> &done) {
    // The condition is tested before the deadline, so it is evaluated at least once, and counts
    // that already fit return true without a sleep. False means the guard ran out, and callers
    // turn that into a test failure.
    const auto give_up = std::chrono::steady_clock::now() + kGuard;
    while (!done(line.counts(port))) {
        if (std::chrono::steady_clock::now() >= give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The relay numbers its ports and counts bytes by the port they were written at, so a direction's
// numeric value serves as the port index: a_to_b is what port 0 wrote.
bool wait_for(const virtual_line &line, direction which, const std::function<bool(const port_counts &)> &done) {
    return wait_for(line, static_cast<std::size_t>(which), done);
}

// Gives 256 * repeats bytes, counting 0 to 255 over and over. Every control character is in there,
// and a lost or swapped byte breaks the sequence.
Bytes every_byte_value(std::size_t repeats) {
    Bytes bytes;
    for (std::size_t r = 0; r < repeats; ++r) {
        // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would
        // never end.
        for (int v = 0; v < 256; ++v) {
            bytes.push_back(static_cast<std::uint8_t>(v));
        }
    }
    return bytes;
}

// The C++ standard fixes the output of mt19937_64 for a given seed, so the same count and seed
// give the same bytes on every run and a failure can be repeated. Each 64-bit number contributes
// its low 8 bits.
Bytes random_bytes(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    Bytes bytes(count);
    for (auto &b : bytes) {
        b = static_cast<std::uint8_t>(generator());
    }
    return bytes;
}

TEST(VirtualLine, CleanLineCarriesEveryByteValueUnchangedBothWays) {
    virtual_line line;
    line.start();
    Device a(line.device_a());
    Device b(line.device_b());
    // Bytes a terminal would otherwise translate or act on: CR, LF, ^C, ^S,
    // ^Q, DEL, EOF, 0xFF and NUL all appear here.
    const Bytes forth = every_byte_value(4);
    // 768 bytes in falling order against 1024 in rising order: if the relay mixed up the two
    // directions, both the length and the content would give it away.
    Bytes back = every_byte_value(3);
    std::reverse(back.begin(), back.end());

    a.send(forth);
    b.send(back);
    EXPECT_EQ(b.receive(forth.size()), forth);
    EXPECT_EQ(a.receive(back.size()), back);

    line.stop();
    const port_counts ab = line.counts(direction::a_to_b);
    const port_counts ba = line.counts(direction::b_to_a);
    EXPECT_EQ(ab.relayed, forth.size());
    EXPECT_EQ(ba.relayed, back.size());
    // The counters are unsigned, so a sum of zero means that each one is zero.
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
    virtual_line line(faults);
    line.start();
    Device a(line.device_a());
    Device b(line.device_b());
    // 2048 bytes are plenty for each of the eight bit positions to be hit, and with the fixed seed
    // the outcome does not change from run to run.
    const Bytes sent = every_byte_value(8);

    a.send(sent);
    const Bytes got = b.receive(sent.size());
    // Must stop the test on a mismatch, since the loop below indexes `got` by the size of `sent`.
    ASSERT_EQ(got.size(), sent.size());
    std::array<int, 8> flips_per_bit{};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // XOR leaves exactly the bits that differ: 0x41 sent and 0x43 received give 0x02, one bit
        // set, at position 1.
        const auto difference = static_cast<std::uint8_t>(sent[i] ^ got[i]);
        // This also guards the next statement. For a difference of zero, countr_zero would return
        // 8, one past the end of the array.
        ASSERT_EQ(std::popcount(difference), 1) << "byte " << i;
        ++flips_per_bit[static_cast<std::size_t>(std::countr_zero(difference))];
    }
    // The flipped bit is chosen at random, not always the same one.
    for (std::size_t bit = 0; bit < 8; ++bit) {
        EXPECT_GT(flips_per_bit[bit], 0) << "bit " << bit;
    }
    // The relay counts a byte after handing it on; stopping it settles the counts.
    line.stop();
    const port_counts counts = line.counts(direction::a_to_b);
    EXPECT_EQ(counts.corrupted, sent.size());
    EXPECT_EQ(counts.relayed, sent.size());
    EXPECT_EQ(counts.dropped, 0U);
}

TEST(VirtualLine, DroppingEverythingDeliversNothingAndCountsIt) {
    Faults faults;
    faults.drop = 1.0;
    virtual_line line(faults);
    line.start();
    Device a(line.device_a());
    Device b(line.device_b());
    const Bytes sent = random_bytes(3000, 5);

    a.send(sent);
    b.send(sent);
    // Nothing will arrive that a receive() could wait for, so the counter is the only sign of
    // progress. Without this wait the empty terminals below could just mean that the relay had not
    // yet got round to the bytes.
    ASSERT_TRUE(wait_for(line, direction::a_to_b, [&](const port_counts &c) { return c.dropped == sent.size(); }));
    ASSERT_TRUE(wait_for(line, direction::b_to_a, [&](const port_counts &c) { return c.dropped == sent.size(); }));
    line.stop();
    // Every byte has been taken by the relay and none was handed on.
    EXPECT_EQ(b.waiting(), 0);
    EXPECT_EQ(a.waiting(), 0);
    for (direction d : {direction::a_to_b, direction::b_to_a}) {
        const port_counts counts = line.counts(d);
        EXPECT_EQ(counts.relayed, 0U);
        EXPECT_EQ(counts.corrupted, 0U);
    }
}

// What one line with these faults makes of `sent` from a to b.
Bytes pass_through(const Faults &faults, const Bytes &sent, port_counts *counts) {
    // A fresh line for each call, so that nothing carries over from an earlier run, neither counts
    // nor the position in the random sequence.
    virtual_line line(faults);
    line.start();
    Device a(line.device_a());
    Device b(line.device_b());
    a.send(sent);
    // Each byte ends up either relayed or dropped, so the sum reaches the full size whatever the
    // faults did. Only then is `relayed` final and fit to tell receive() how many bytes to expect.
    EXPECT_TRUE(
        wait_for(line, direction::a_to_b, [&](const port_counts &c) { return c.relayed + c.dropped == sent.size(); }));
    *counts = line.counts(direction::a_to_b);
    // Corrupted bytes are included in `relayed`, since they do arrive, only changed. If 400 of
    // 4000 bytes were dropped, 3600 are read here.
    return b.receive(static_cast<std::size_t>(counts->relayed));
}

TEST(VirtualLine, SameSeedGivesTheSameFaults) {
    Faults faults;
    faults.drop = 0.1;
    faults.corrupt = 0.1;
    faults.seed = 42;
    const Bytes sent = random_bytes(4000, 9);

    port_counts first_counts, second_counts, other_counts;
    const Bytes first = pass_through(faults, sent, &first_counts);
    const Bytes second = pass_through(faults, sent, &second_counts);
    // Only the seed changes; traffic and probabilities stay the same. The inequality at the end
    // therefore shows that the seed really steers the faults.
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
    virtual_line line(faults);
    Bytes tapped_forth, tapped_back, tapped_lost;
    // Installed before start(), because the callback runs on the relay's thread once the line is
    // up.
    line.set_tap([&](const klov::line::tap_run &run) {
        // `lost` is looked at first because a lost run has a source too. Judged by source alone,
        // dropped bytes would land among those that arrived.
        Bytes &into = run.lost ? tapped_lost : run.source == 0 ? tapped_forth : tapped_back;
        into.insert(into.end(), run.bytes.begin(), run.bytes.end());
    });
    line.start();
    Device a(line.device_a());
    Device b(line.device_b());
    const Bytes sent = random_bytes(2000, 4);
    a.send(sent);
    ASSERT_TRUE(
        wait_for(line, direction::a_to_b, [&](const port_counts &c) { return c.relayed + c.dropped == sent.size(); }));
    const Bytes got = b.receive(static_cast<std::size_t>(line.counts(direction::a_to_b).relayed));
    line.stop();  // the tap's vectors belong to the relay's thread until here
    EXPECT_EQ(tapped_forth, got);
    // Makes sure the faults changed something. On an untouched stream the comparison above would
    // say little about whether the tap shows bytes before or after the faults.
    EXPECT_NE(tapped_forth, sent);
    EXPECT_TRUE(tapped_back.empty());
    // The dropped bytes reach the tap as lost runs, each one once.
    EXPECT_EQ(tapped_lost.size(), line.counts(direction::a_to_b).dropped);
}

TEST(VirtualLine, DelayedBytesArriveInOrder) {
    Faults faults;
    faults.delay_ms = 15;
    virtual_line line(faults);
    line.start();
    Device a(line.device_a());
    Device b(line.device_b());
    Bytes all;
    // Several writes while earlier bytes are still held back.
    for (std::uint64_t part = 0; part < 5; ++part) {
        // The part number is the seed, so the five pieces differ from each other and two of them
        // arriving in swapped order would be noticed.
        const Bytes piece = random_bytes(300, part);
        a.send(piece);
        all.insert(all.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(b.receive(all.size()), all);
}

TEST(VirtualLine, BytesSentBeforeTheFarDeviceIsOpenedWaitForIt) {
    virtual_line line;
    line.start();
    const Bytes sent = every_byte_value(2);
    {
        Device a(line.device_a());
        a.send(sent);
        // All 512 bytes must have crossed before this scope closes a and b is opened below.
        // Otherwise some could cross with b already open, and the test would not show that they
        // wait.
        ASSERT_TRUE(wait_for(line, direction::a_to_b, [&](const port_counts &c) { return c.relayed == sent.size(); }));
    }
    // Nobody had b open while the bytes crossed; a has been closed since.
    Device b(line.device_b());
    EXPECT_EQ(b.receive(sent.size()), sent);
}

TEST(VirtualLine, LineStaysUpWhenADeviceIsClosedAndOpenedAgain) {
    virtual_line line;
    line.start();
    // b stays open through all rounds while a is reopened in each, so closing one end must disturb
    // neither the relay nor the other end.
    Device b(line.device_b());
    for (std::uint64_t round = 0; round < 3; ++round) {
        Device a(line.device_a());
        // Different bytes in each round, so that leftovers of an earlier round cannot pass for the
        // new ones.
        const Bytes sent = random_bytes(200, round);
        a.send(sent);
        EXPECT_EQ(b.receive(sent.size()), sent) << "round " << round;
        b.send(sent);
        EXPECT_EQ(a.receive(sent.size()), sent) << "round " << round;
    }
}

TEST(VirtualLine, StartsAgainAfterStop) {
    virtual_line line;
    // Both devices are opened before the relay starts and stay open across the stop: they exist
    // with the line object, not only while it runs.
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
    // The counts go on across a restart instead of beginning again at zero: 100 bytes before the
    // stop and 100 after make 200.
    EXPECT_EQ(line.counts(direction::a_to_b).relayed, 2 * sent.size());
}

TEST(VirtualLine, RunLoopEndsWhenItsFlagIsSet) {
    virtual_line line;
    // Written by the test thread and read by the relay's thread, hence atomic.
    std::atomic<bool> stop{false};
    std::thread relay([&] { line.run(stop); });
    Device a(line.device_a());
    Device b(line.device_b());
    const Bytes sent = random_bytes(64, 11);
    a.send(sent);
    EXPECT_EQ(b.receive(sent.size()), sent);
    // The flag has to be set before the wake. The other way round, the loop could wake, still find
    // it false and go back to waiting.
    stop = true;
    line.wake();
    relay.join();  // hangs here, and the test times out, if the flag is ignored
    EXPECT_EQ(line.counts(direction::a_to_b).relayed, sent.size());
}

// A fresh directory that is removed, with all it contains, at the end of the scope. The tests
// declare it before their lines, so it is destroyed after them and the lines can still remove
// their own links from it.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vline-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable buffer, and `pattern` holds
        // the real name only after the call succeeded.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        path_ = pattern;
    }
    // remove_all deletes symbolic links themselves and does not follow them, so the devices the
    // links point at are left alone.
    ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(VirtualLine, LinksNameTheDevicesAndGoAway) {
    TemporaryDirectory dir;
    const std::string prefix = (dir.path() / "line").string();
    {
        virtual_line line;
        line.link(prefix);
        EXPECT_EQ(line.link_a(), prefix + "-a");
        // read_symlink returns the stored target text without opening it, so the comparison is
        // with the device's path itself.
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
        // Linked once more after the explicit unlink, so that the destructor at the end of this
        // scope has links to remove.
        line.link(prefix);
    }
    // The destructor removed them.
    EXPECT_FALSE(std::filesystem::is_symlink(prefix + "-a"));
    EXPECT_FALSE(std::filesystem::is_symlink(prefix + "-b"));
}

TEST(VirtualLine, LinkReplacesAStaleLinkButNotAFile) {
    TemporaryDirectory dir;
    const std::string prefix = (dir.path() / "line").string();
    // A dangling link, such as a line that is gone would leave behind. Nothing has to exist at the
    // target, since only the link is replaced.
    std::filesystem::create_symlink("/nonexistent-device", prefix + "-a");
    virtual_line line;
    line.link(prefix);
    EXPECT_EQ(std::filesystem::read_symlink(prefix + "-a"), line.device_a());

    const std::string other = (dir.path() / "taken").string();
    // An ordinary file now occupies the very name that the second line's link for device a would
    // need.
    std::FILE *file = std::fopen((other + "-a").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    virtual_line second;
    EXPECT_THROW(second.link(other), std::system_error);
    EXPECT_TRUE(std::filesystem::is_regular_file(other + "-a"));
    EXPECT_FALSE(std::filesystem::exists(other + ".lock")) << "a refused line keeps no lock";
}

TEST(VirtualLine, ASecondLineRefusesLinksThatALiveLineHolds) {
    TemporaryDirectory dir;
    const std::string prefix = (dir.path() / "line").string();
    virtual_line first;
    first.link(prefix);
    virtual_line second;
    // A try block instead of EXPECT_THROW, because the exception's owner and message are checked
    // as well. Without an exception, ADD_FAILURE marks the test as failed.
    try {
        second.link(prefix);
        ADD_FAILURE() << "the second line took the links";
    } catch (const klov::line::links_held &held) {
        // Both lines live in this process, so the owner named is the process itself: the refusal
        // holds between two lines of one process as it does between processes.
        EXPECT_EQ(held.owner(), static_cast<long>(getpid()));
        EXPECT_EQ(std::string(held.what()),
                  "links " + prefix + "-a, " + prefix + "-b are held by process " + std::to_string(getpid()));
    }
    // The refusal changed nothing of the first line's links.
    EXPECT_EQ(std::filesystem::read_symlink(prefix + "-a"), first.device_a());
    EXPECT_EQ(std::filesystem::read_symlink(prefix + "-b"), first.device_b());
    // Once the first lets them go, the second may have them.
    first.unlink_links();
    // Unlinking takes the lock file away along with the links, which leaves the prefix free for
    // the second line.
    EXPECT_FALSE(std::filesystem::exists(prefix + ".lock"));
    second.link(prefix);
    EXPECT_EQ(std::filesystem::read_symlink(prefix + "-a"), second.device_a());
}

TEST(VirtualLine, LinksOfALineThatDiedAreTakenOver) {
    // A line that died leaves its links and its lock file, with the lock
    // itself gone with the process.
    TemporaryDirectory dir;
    const std::string prefix = (dir.path() / "line").string();
    std::filesystem::create_symlink("/dev/pts/99999", prefix + "-a");
    std::filesystem::create_symlink("/dev/pts/99998", prefix + "-b");
    {
        std::FILE *lock = std::fopen((prefix + ".lock").c_str(), "w");
        ASSERT_NE(lock, nullptr);
        // This process only writes the file and closes it, so the file names an owner while nobody
        // holds a lock on it. The line has to take over and put its own process number in place of
        // this one, as the end of the test checks.
        std::fputs("999999\n", lock);
        std::fclose(lock);
    }
    virtual_line line;
    line.link(prefix);
    EXPECT_EQ(std::filesystem::read_symlink(prefix + "-a"), line.device_a());
    EXPECT_EQ(std::filesystem::read_symlink(prefix + "-b"), line.device_b());
    std::FILE *lock = std::fopen((prefix + ".lock").c_str(), "r");
    ASSERT_NE(lock, nullptr);
    long owner = 0;
    EXPECT_EQ(std::fscanf(lock, "%ld", &owner), 1);
    std::fclose(lock);
    EXPECT_EQ(owner, static_cast<long>(getpid()));
}

TEST(VirtualLine, RefusesProbabilitiesOutsideZeroToOne) {
    struct Case {
        double drop;
        double corrupt;
    };
    // Each case has one bad value and a valid 0 beside it, so the checks of drop and corrupt are
    // tried separately. NaN needs its own case: it compares false with everything, so a test
    // written as p < 0 || p > 1 would let it through.
    for (const Case c :
         {Case{-0.1, 0}, Case{1.5, 0}, Case{0, -1}, Case{0, 2}, Case{std::numeric_limits<double>::quiet_NaN(), 0}}) {
        Faults faults;
        faults.drop = c.drop;
        faults.corrupt = c.corrupt;
        // The braces matter: virtual_line(faults) as a statement would declare a new variable
        // named faults instead of building a line from the settings.
        EXPECT_THROW(virtual_line{faults}, std::invalid_argument) << c.drop << " " << c.corrupt;
    }
}

}  // namespace

namespace {

using klov::line::packet_action;
using klov::line::packet_fault;
using klov::line::relay;
using klov::line::relay_settings;
using klov::line::topology;
using Clock = std::chrono::steady_clock;

// A packet as the library puts it on the wire.
Bytes packet_bytes(std::int32_t address, std::int32_t sequence, const Bytes &payload) {
    std::array<std::uint8_t, KLOV_PACKET_MAX> out{};
    const std::int32_t n = klov_make_packet(address, TYPE_DATA, sequence, payload.data(),
                                            static_cast<std::int32_t>(payload.size()), out.data(), KLOV_PACKET_MAX);
    // An EXPECT, because the ASSERT macros return without a value and do not compile in a function
    // that returns something. On failure n may be negative; max(n, 0) then yields an empty packet
    // instead of an end before the beginning.
    EXPECT_GT(n, 0);
    return Bytes(out.begin(), out.begin() + std::max(n, 0));
}

// Five packets, some with DLE bytes in their fields, and their bytes in a row.
struct Traffic {
    // Indexed from 0, while packet faults number packets from 1: fault number n hits packets[n -
    // 1].
    std::vector<Bytes> packets;
    Bytes all;
};

// The mix covers plain data, a payload and an address made of the framing's own bytes (0x10, 0x02,
// 0x03), random bytes, an empty payload and one of the greatest length a receiver takes. The
// random one has a fixed seed, so each call returns the same traffic.
Traffic five_packets() {
    Traffic t;
    t.packets = {packet_bytes(1, 1, {0x41, 0x42}), packet_bytes(0x10, 2, {0x10, 0x10, 0x02, 0x03}),
                 packet_bytes(7, 3, random_bytes(40, 1)), packet_bytes(1, 4, {}), packet_bytes(255, 5, [] {
                     Bytes values = every_byte_value(1);
                     values.resize(KLOV_RECEIVE_PAYLOAD_MAX);
                     return values;
                 }())};
    for (const Bytes &p : t.packets) {
        t.all.insert(t.all.end(), p.begin(), p.end());
    }
    return t;
}

Bytes joined_except(const Traffic &t, std::size_t skipped) {
    Bytes out;
    for (std::size_t i = 0; i < t.packets.size(); ++i) {
        // `skipped` counts from 1, as packet faults do: 2 leaves out packets[1]. With 0 or a
        // number past the end nothing would be left out.
        if (i + 1 != skipped) {
            out.insert(out.end(), t.packets[i].begin(), t.packets[i].end());
        }
    }
    return out;
}

// Sends the traffic in one write, or byte by byte with each byte taken by the
// relay before the next is written, so that the framing crosses every read.
void send_traffic(const virtual_line &line, std::size_t source, const Device &device, const Bytes &bytes,
                  bool byte_by_byte) {
    if (!byte_by_byte) {
        device.send(bytes);
        return;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        device.send(Bytes{bytes[i]});
        // Waits on `taken`, not `relayed`: bytes of a dropped packet are never relayed, so that
        // count would stop short. Comparing with i + 1 requires a line on which this port has not
        // written anything yet.
        ASSERT_TRUE(wait_for(line, source, [&](const port_counts &c) { return c.taken == i + 1; }));
    }
}

TEST(VirtualLinePackets, DropTheNthPacketLosesExactlyItsBytes) {
    const Traffic t = five_packets();
    for (const bool byte_by_byte : {false, true}) {
        for (const std::size_t number : {1U, 2U, 3U, 5U}) {
            SCOPED_TRACE("packet " + std::to_string(number) + (byte_by_byte ? ", byte by byte" : ", one write"));
            Faults faults;
            faults.packets = {packet_fault{0, number, packet_action::drop}};
            // Each byte is written once the one before was taken, which a
            // loaded machine can make later than the usual hold of a DLE.
            if (byte_by_byte) faults.dle_hold_us = 10'000'000;
            virtual_line line(faults);
            Bytes lost;
            line.set_tap([&](const klov::line::tap_run &run) {
                if (run.lost) lost.insert(lost.end(), run.bytes.begin(), run.bytes.end());
            });
            line.start();
            Device a(line.device_a());
            Device b(line.device_b());
            send_traffic(line, 0, a, t.all, byte_by_byte);
            // The other direction is untouched.
            b.send(t.all);
            const Bytes expected = joined_except(t, number);
            EXPECT_EQ(b.receive(expected.size()), expected);
            EXPECT_EQ(a.receive(t.all.size()), t.all);
            line.stop();
            // The tap saw the dropped packet whole, from its DLE STX on.
            EXPECT_EQ(lost, t.packets[number - 1]);
            EXPECT_EQ(line.counts(direction::a_to_b).dropped, t.packets[number - 1].size());
            EXPECT_EQ(line.counts(direction::a_to_b).packets, 5U);
            EXPECT_EQ(line.counts(direction::a_to_b).packets_dropped, 1U);
            EXPECT_EQ(line.counts(direction::a_to_b).packets_damaged, 0U);
            EXPECT_EQ(line.counts(direction::b_to_a).dropped, 0U);
            EXPECT_EQ(line.counts(direction::b_to_a).packets_dropped, 0U);
            EXPECT_EQ(b.waiting(), 0) << "nothing of the dropped packet arrives late";
        }
    }
}

TEST(VirtualLinePackets, DamageTheNthPacketFlipsOneBitAndKeepsTheFraming) {
    const Traffic t = five_packets();
    for (const std::size_t number : {1U, 2U, 4U}) {
        SCOPED_TRACE("packet " + std::to_string(number));
        Faults faults;
        // Port 1 this time, so the damage falls on what b writes and a is the end that receives
        // it.
        faults.packets = {packet_fault{1, number, packet_action::damage}};
        virtual_line line(faults);
        line.start();
        Device a(line.device_a());
        Device b(line.device_b());
        b.send(t.all);
        a.send(t.all);
        EXPECT_EQ(b.receive(t.all.size()), t.all) << "a to b is untouched";
        Bytes got = a.receive(t.all.size());
        // The slices below are cut at positions taken from the original packets, which is only
        // valid if damage changes bytes without adding or removing one.
        ASSERT_EQ(got.size(), t.all.size());
        // Only the damaged packet differs, in one bit of one byte.
        std::size_t offset = 0;
        // Adds up the packets in front of the damaged one: for number 4 these are packets[0] to
        // packets[2], for number 1 there are none and the offset stays 0.
        for (std::size_t i = 0; i + 1 < number; ++i) {
            offset += t.packets[i].size();
        }
        const Bytes &original = t.packets[number - 1];
        const Bytes damaged(got.begin() + static_cast<std::ptrdiff_t>(offset),
                            got.begin() + static_cast<std::ptrdiff_t>(offset + original.size()));
        int flipped_bits = 0;
        for (std::size_t i = 0; i < original.size(); ++i) {
            // Summed over all bytes, so a total of 1 means one bit in one byte and every other
            // byte of the packet equal.
            flipped_bits += std::popcount(static_cast<unsigned>(original[i] ^ damaged[i]));
        }
        EXPECT_EQ(flipped_bits, 1);
        // The lambda cuts the damaged packet out of `got` and returns what is left, which must be
        // the other four packets unchanged. `damaged` was copied before, so it outlives the cut,
        // but `got` is no longer whole after this.
        EXPECT_EQ(joined_except(t, number), [&] {
            got.erase(got.begin() + static_cast<std::ptrdiff_t>(offset),
                      got.begin() + static_cast<std::ptrdiff_t>(offset + original.size()));
            return got;
        }());
        // The receiver's check refuses it; the framing still finds it.
        EXPECT_EQ(is_klov_packet(0, original.data(), static_cast<std::int32_t>(original.size())), 1);
        EXPECT_NE(is_klov_packet(0, damaged.data(), static_cast<std::int32_t>(damaged.size())), 1);
        // The first and last byte of the delimiters are still in place, so the damage lies between
        // them and a receiver still sees where the packet begins and ends.
        EXPECT_EQ(damaged.front(), 0x10);
        EXPECT_EQ(damaged.back(), 0x03);
        line.stop();
        EXPECT_EQ(line.counts(direction::b_to_a).relayed, t.all.size());
        // The damage is counted: one packet, one byte with a bit flipped.
        EXPECT_EQ(line.counts(direction::b_to_a).packets_damaged, 1U);
        EXPECT_EQ(line.counts(direction::b_to_a).corrupted, 1U);
        EXPECT_EQ(line.counts(direction::b_to_a).packets_dropped, 0U);
        EXPECT_EQ(line.counts(direction::a_to_b).packets_damaged + line.counts(direction::a_to_b).corrupted, 0U);
    }
}

TEST(VirtualLinePackets, APacketIsWhatAReceiverFramesAsOne) {
    // The writer's bytes are framed as a receiver frames them: a doubled DLE
    // before an STX opens no packet, a DLE pair that is no delimiter does not
    // end one, and a body is over at the byte a receiver drops it at, so
    // that the DLE ETX behind an overlong body is not part of it. Packet 1
    // is dropped each time.
    const Bytes good = packet_bytes(1, 1, {0x41, 0x42});
    // The first argument is taken by value and extended, so `good` and the other building blocks
    // stay as they were and can be used in several cases.
    const auto join = [](Bytes a, const Bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    Bytes with_pair = good;
    // Position 4 lies inside the body, two bytes past the opening 0x10 0x02. There 0x10 0x41 is a
    // DLE followed by a byte that is neither DLE, STX nor ETX.
    with_pair.insert(with_pair.begin() + 4, {0x10, 0x41});
    Bytes overlong = {0x10, 0x02};
    // Together with the two opening bytes this makes 260, and exactly these are expected to be
    // dropped in the third case. The 0x10 0x03 sent behind them arrives as loose bytes.
    overlong.insert(overlong.end(), 258, 0x41);
    struct Case {
        const char *name;
        Bytes sent;
        Bytes received;
        std::uint64_t packets;
    };
    // `received` is what is left once packet 1 is gone, and `packets` is how many the relay should
    // have framed. In the first case `good` itself is packet 1, so only the four bytes ahead of it
    // arrive.
    const Case cases[] = {
        {"a doubled DLE before STX, then a packet", join({0x10, 0x10, 0x02, 0x41}, good), {0x10, 0x10, 0x02, 0x41}, 1},
        {"a packet with a dropped pair, then another", join(with_pair, good), good, 2},
        {"an overlong body, then a packet", join(join(overlong, {0x10, 0x03}), good), join({0x10, 0x03}, good), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Faults faults;
        faults.packets = {packet_fault{0, 1, packet_action::drop}};
        virtual_line line(faults);
        line.start();
        Device a(line.device_a());
        Device b(line.device_b());
        a.send(c.sent);
        EXPECT_EQ(b.receive(c.received.size()), c.received);
        line.stop();
        EXPECT_EQ(b.waiting(), 0);
        EXPECT_EQ(line.counts(direction::a_to_b).packets, c.packets);
        EXPECT_EQ(line.counts(direction::a_to_b).packets_dropped, 1U);
        // Sent minus received is the size of the dropped packet. In the third case 260 + 2 bytes
        // and `good` are sent and 2 bytes and `good` arrive, which leaves 260.
        EXPECT_EQ(line.counts(direction::a_to_b).dropped, c.sent.size() - c.received.size());
    }
}

TEST(VirtualLinePackets, FaultsOfPortsOrPacketsThatCannotExistAreRefused) {
    // Ports of a line are 0 and 1 and packets count from 1, so port 2 and packet 0 could never
    // match anything. The constructor has to refuse them instead of keeping a fault that never
    // strikes.
    for (const packet_fault f : {packet_fault{2, 1, packet_action::drop}, packet_fault{0, 0, packet_action::damage}}) {
        Faults faults;
        faults.packets = {f};
        EXPECT_THROW(virtual_line{faults}, std::invalid_argument);
    }
}

TEST(VirtualLineTap, GivesEachRunItsSourceAndTime) {
    virtual_line line;
    struct Seen {
        std::size_t source;
        Clock::time_point time;
        std::size_t size;
    };
    std::vector<Seen> seen;
    line.set_tap([&](const klov::line::tap_run &run) { seen.push_back({run.source, run.time, run.bytes.size()}); });
    line.start();
    Device a(line.device_a());
    Device b(line.device_b());
    const auto before = Clock::now();
    a.send(random_bytes(100, 1));
    // Waits for a's bytes before b writes, and b's bytes are awaited in turn before `after` is
    // taken, so both transfers lie between the two time stamps.
    ASSERT_EQ(b.receive(100).size(), 100U);
    b.send(random_bytes(30, 2));
    ASSERT_EQ(a.receive(30).size(), 30U);
    const auto after = Clock::now();
    line.stop();
    ASSERT_FALSE(seen.empty());
    // One write may reach the tap in several runs, so the sizes are added up per source and the
    // number of runs is left open.
    std::array<std::size_t, 2> bytes{};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Stops the test before a source out of range could index past the two sums.
        ASSERT_LT(seen[i].source, 2U);
        bytes[seen[i].source] += seen[i].size;
        EXPECT_GE(seen[i].time, before);
        EXPECT_LE(seen[i].time, after);
        if (i > 0) {
            EXPECT_GE(seen[i].time, seen[i - 1].time);
        }
    }
    EXPECT_EQ(bytes[0], 100U);
    EXPECT_EQ(bytes[1], 30U);
}

TEST(CharacterBits, CountsStartDataParityAndStopBits) {
    struct Case {
        const char *mode;
        int bits;
    };
    // The sum is 1 start bit, the data bits, 1 if there is parity, and the stop bits: 8N1 is 1 + 8
    // + 0 + 1 = 10, 8E2 is 1 + 8 + 1 + 2 = 12, 5s2 is 1 + 5 + 1 + 2 = 9. Mark and space parity
    // count as a bit like even and odd, and letters may be lower case. Any other text, including a
    // blank before or after, gives -1.
    for (const Case c :
         {Case{"8N1", 10}, Case{"8E1", 11}, Case{"8O1", 11}, Case{"8N2", 11}, Case{"8E2", 12},  Case{"7O2", 11},
          Case{"7E1", 10}, Case{"5N1", 7},  Case{"8M1", 11}, Case{"8S1", 11}, Case{"9N1", -1},  Case{"4N1", -1},
          Case{"8X1", -1}, Case{"8N3", -1}, Case{"8N", -1},  Case{"", -1},    Case{"8N1 ", -1}, Case{"8n1", 10},
          Case{"7e2", 11}, Case{"5s2", 9},  Case{"8x1", -1}, Case{" 8N1", -1}}) {
        EXPECT_EQ(klov::line::character_bits(c.mode), c.bits) << c.mode;
    }
}

// Seconds since `from`.
double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

TEST(PacedLine, EachByteTakesAtLeastItsCharacterTime) {
    struct Case {
        std::int64_t baud;
        int bits;
        std::size_t bytes;
    };
    // The sizes keep each case short: 96 * 10 / 19200 and 40 * 12 / 9600 are 50 ms, 48 * 11 / 9600
    // is 55 ms.
    for (const Case c : {Case{19200, 10, 96}, Case{9600, 11, 48}, Case{9600, 12, 40}}) {
        SCOPED_TRACE(std::to_string(c.baud) + " baud, " + std::to_string(c.bits) + " bits");
        virtual_line line({}, c.baud, c.bits);
        std::vector<Clock::time_point> times;
        line.set_tap([&](const klov::line::tap_run &run) {
            // One entry per byte, even if a run carries several, so that times[k] belongs to byte
            // k of the stream.
            for (std::size_t i = 0; i < run.bytes.size(); ++i) {
                times.push_back(run.time);
            }
        });
        line.start();
        Device a(line.device_a());
        Device b(line.device_b());
        const double character = static_cast<double>(c.bits) / static_cast<double>(c.baud);
        const Bytes sent = random_bytes(c.bytes, 3);
        // Taken before the write, so the time measured covers the whole transmission and the lower
        // bounds below hold.
        const auto began = Clock::now();
        a.send(sent);
        EXPECT_EQ(b.receive(sent.size()), sent);
        const double took = seconds_since(began);
        line.stop();
        // Load can only make it later; the lower bound is exact.
        EXPECT_GE(took, static_cast<double>(sent.size()) * character);
        EXPECT_LT(took, 10.0) << "the pacing must not stall";
        ASSERT_EQ(times.size(), sent.size());
        for (std::size_t k = 0; k < times.size(); ++k) {
            // Byte k may be out only after k + 1 whole characters: at 19200 baud with 10 bits the
            // first not before 0.52 ms and the second not before 1.04 ms. A burst with the right
            // total time would fail here.
            EXPECT_GE(std::chrono::duration<double>(times[k] - began).count(), static_cast<double>(k + 1) * character)
                << "byte " << k;
        }
    }
}

TEST(PacedLine, LatenessCountsEveryPacedByteAndAResetForgetsThem) {
    // How late bytes go out is for the benchmark to judge; here, that every
    // byte handed on is counted once, in order of its lateness, on a paced
    // line only.
    struct Case {
        std::int64_t baud;
        std::uint64_t counted;
    };
    for (const Case c : {Case{19200, 60}, Case{0, 0}}) {
        SCOPED_TRACE(c.baud);
        virtual_line line({}, c.baud, 10);
        klov::line::lateness_histogram lateness;
        line.set_delivery_observer(&lateness);
        line.start();
        Device a(line.device_a());
        Device b(line.device_b());
        const Bytes sent = random_bytes(60, 5);
        a.send(sent);
        EXPECT_EQ(b.receive(sent.size()), sent);
        // The relay counts a byte just after it handed it on: once stopped,
        // it has counted every one.
        line.stop();
        const klov::line::lateness_figures late = lateness.figures();
        EXPECT_EQ(late.bytes, c.counted);
        EXPECT_LE(late.median_us, late.p99_us);
        lateness.reset();
        EXPECT_EQ(lateness.figures().bytes, 0u);
    }
}

TEST(PacedLine, BothDirectionsRunAtOnce) {
    // Full duplex: 40 bytes each way at 9600 baud take 40 character times,
    // not 80.
    virtual_line line({}, 9600, 10);
    line.start();
    Device a(line.device_a());
    Device b(line.device_b());
    const Bytes sent = random_bytes(40, 4);
    const auto began = Clock::now();
    a.send(sent);
    b.send(sent);
    EXPECT_EQ(b.receive(sent.size()), sent);
    EXPECT_EQ(a.receive(sent.size()), sent);
    line.stop();
    // 400 bits at 9600 baud are about 42 ms. The divisor is written as 9600.0 because the integer
    // division would give 0 and the check would always pass.
    EXPECT_GE(seconds_since(began), 40 * 10 / 9600.0);
}

TEST(PacedLine, OutputFlushDiscardsWhatHasNotGoneOutYet) {
    // At 1200 baud 300 bytes take 2.5 s; the writer discards its output as
    // soon as the first byte arrives.
    virtual_line line({}, 1200, 10);
    line.start();
    Device a(line.device_a());
    Device b(line.device_b());
    const Bytes sent = random_bytes(300, 5);
    a.send(sent);
    // The first byte shows that sending has begun, so the flush below meets a write that is partly
    // out and partly still waiting.
    const Bytes first = b.receive(1);
    ASSERT_EQ(first.size(), 1U);
    ASSERT_EQ(tcflush(a.fd(), TCOFLUSH), 0);
    // After the flush each of the 300 bytes counts as either relayed or flushed. Once the sum is
    // complete, `relayed` no longer moves and can be used for the reads below.
    ASSERT_TRUE(wait_for(line, 0, [&](const port_counts &c) { return c.relayed + c.flushed == sent.size(); }));
    const std::uint64_t relayed = line.counts(0).relayed;
    // Fewer than 150 bytes out means that the flush took effect early; at this rate 150 bytes need
    // 1.25 s.
    EXPECT_LT(relayed, sent.size() / 2);
    // What went out before the flush arrives, and the line goes on after it.
    const Bytes rest = b.receive(static_cast<std::size_t>(relayed) - 1);
    const Bytes more = random_bytes(5, 6);
    a.send(more);
    EXPECT_EQ(b.receive(more.size()), more);
    Bytes got = first;
    got.insert(got.end(), rest.begin(), rest.end());
    // `got` is shorter than `sent`, so this compares it with the beginning of `sent` only.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin())) << "the bytes before the flush, in order";
    line.stop();
    // `relayed` dates from before the five extra bytes, and those were all delivered, so they
    // leave the flushed count alone.
    EXPECT_EQ(line.counts(0).flushed, sent.size() - relayed);
}

// The defaults give an unpaced bus. Everything not set here, such as the bits per character and
// the faults, keeps the default of relay_settings.
relay_settings bus_settings(std::size_t ports, bool echo, std::int64_t baud = 0) {
    relay_settings s;
    s.shape = topology::bus;
    s.ports = ports;
    s.echo = echo;
    s.baud = baud;
    return s;
}

TEST(Bus, EveryPortHearsTheOthersAndWithEchoItself) {
    for (const bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "echo" : "no echo");
        relay bus(bus_settings(4, echo));
        bus.start();
        std::vector<std::unique_ptr<Device>> ports;
        for (std::size_t p = 0; p < bus.port_count(); ++p) {
            ports.push_back(std::make_unique<Device>(bus.device(p)));
        }
        // The ports write in turn, and each write is read by its receivers before the next begins.
        // Two writers at once would collide, and the test expects no collision.
        for (std::size_t writer = 0; writer < bus.port_count(); ++writer) {
            const Bytes sent = random_bytes(200, writer);
            ports[writer]->send(sent);
            for (std::size_t p = 0; p < bus.port_count(); ++p) {
                // With echo the writer has to read its own bytes as well, or they would still be
                // waiting in the check below.
                if (p != writer || echo) {
                    EXPECT_EQ(ports[p]->receive(sent.size()), sent) << "port " << p << " from " << writer;
                }
            }
            // The count is complete at 200 although three or four ports receive the bytes: it
            // counts what the writer sent, not the copies. Only after this does an empty terminal
            // at the writer mean anything.
            ASSERT_TRUE(wait_for(bus, writer, [&](const port_counts &c) { return c.relayed == sent.size(); }));
            EXPECT_EQ(ports[writer]->waiting(), 0) << "without echo the writer hears nothing";
        }
        bus.stop();
        for (std::size_t p = 0; p < bus.port_count(); ++p) {
            EXPECT_EQ(bus.counts(p).overflowed + bus.counts(p).collided, 0U);
        }
    }
}

TEST(Bus, FaultsOfTheWriterReachEveryReceiverAlike) {
    relay_settings s = bus_settings(3, false);
    s.faults.corrupt = 0.2;
    s.faults.packets = {packet_fault{0, 2, packet_action::drop}};
    relay bus(s);
    bus.start();
    Device p0(bus.device(0));
    Device p1(bus.device(1));
    Device p2(bus.device(2));
    const Traffic t = five_packets();
    p0.send(t.all);
    // Corruption changes bytes but not their number, so the size is known in advance even though
    // the content is not. The two receivers are therefore compared with each other and not with
    // the traffic.
    const std::size_t expected_size = joined_except(t, 2).size();
    const Bytes at1 = p1.receive(expected_size);
    const Bytes at2 = p2.receive(expected_size);
    EXPECT_EQ(at1.size(), expected_size);
    // Equal streams show that the faults are drawn once per byte written. Drawn separately for
    // each receiver, a rate of 0.2 would make the two differ.
    EXPECT_EQ(at1, at2);
    bus.stop();
    EXPECT_GT(bus.counts(0).corrupted, 0U);
    EXPECT_EQ(bus.counts(0).dropped, t.packets[1].size());
}

TEST(Bus, TwoWritersAtOnceCollide) {
    // At 150 baud a byte is on the wire for 67 ms: two writes made one after
    // the other overlap on the medium, and every receiver gets both bytes
    // garbled into their AND.
    relay bus(bus_settings(3, true, 150));
    bus.start();
    Device p0(bus.device(0));
    Device p1(bus.device(1));
    Device p2(bus.device(2));
    p0.send({0xF0});
    p1.send({0x0F});
    // 0xF0 & 0x0F is 0x00. Each receiver gets one byte per writer, both garbled, and with echo on
    // that includes the writers. The loop goes over pointers because a Device cannot be copied
    // into the list.
    for (const Device *d : {&p0, &p1, &p2}) {
        EXPECT_EQ(d->receive(2), (Bytes{0x00, 0x00}));
    }
    // A byte alone on the medium afterwards arrives as it was sent.
    p0.send({0x3C});
    for (const Device *d : {&p0, &p1, &p2}) {
        EXPECT_EQ(d->receive(1), (Bytes{0x3C}));
    }
    bus.stop();
    EXPECT_EQ(bus.counts(0).collided, 1U);
    EXPECT_EQ(bus.counts(1).collided, 1U);
    // The garbled byte counts as relayed too: one that collided and one that came through make 2.
    EXPECT_EQ(bus.counts(0).relayed, 2U);
}

TEST(Bus, RefusesShapesThatMakeNoLine) {
    // Refused are a bus with a single port, one port more than the maximum, a negative baud rate,
    // and three ports with the shape left at its default.
    for (const relay_settings &s :
         {bus_settings(1, false), bus_settings(relay::MAX_PORTS + 1, false), bus_settings(3, false, -1), [] {
              relay_settings pair;
              pair.ports = 3;
              return pair;
          }()}) {
        EXPECT_THROW(relay{s}, std::invalid_argument);
    }
}

TEST(VirtualLine, UnlinkLeavesALinkThatNoLongerPointsAtItsDevice) {
    TemporaryDirectory dir;
    const std::string prefix = (dir.path() / "line").string();
    virtual_line line;
    line.link(prefix);
    // Someone points line-a elsewhere by hand.
    std::filesystem::remove(prefix + "-a");
    std::filesystem::create_symlink("/dev/null", prefix + "-a");
    line.unlink_links();
    // The target decides for each link on its own: line-a now names something else and stays,
    // while line-b still pointed at its device and is removed.
    EXPECT_EQ(std::filesystem::read_symlink(prefix + "-a"), "/dev/null");
    EXPECT_FALSE(std::filesystem::is_symlink(prefix + "-b"));
}

}  // namespace
