// tty32 over real pseudo-terminals. Each test opens the device side of a
// pseudo-terminal pair through tty32 and plays the other end of the line on
// the pair's raw controlling side.
#include <tty32.h>

#include "kernel_rate.h"
#include "pty.hpp"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// The number of ports tty32 holds open at once.
constexpr std::int32_t kTableSize = TTY32_PORT_MAX;

// How long a test waits for bytes to cross a pseudo-terminal before it gives
// up. Only a broken line comes near it.
constexpr auto kDeliveryLimit = std::chrono::seconds(10);

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
    }
    return bytes;
}

std::vector<std::uint8_t> every_byte_value() {
    std::vector<std::uint8_t> bytes(256);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    return bytes;
}

void write_raw(int fd, const std::vector<std::uint8_t> &bytes) { klov::line::write_all(fd, bytes); }

// Reads from a raw descriptor until `size` bytes came or the line stays
// silent for `silence_ms`.
std::vector<std::uint8_t> read_raw(int fd, std::size_t size, int silence_ms = 2000) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[4096];
    while (bytes.size() < size) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, silence_ms) <= 0) {
            break;
        }
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

// Takes bytes from the port until `size` came or the delivery limit passed.
std::vector<std::uint8_t> read_port(std::int32_t port, std::size_t size) {
    std::vector<std::uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryLimit;
    while (bytes.size() < size && std::chrono::steady_clock::now() < deadline) {
        if (ttyWaitInQue(port, 100) <= 0) {
            continue;
        }
        std::int32_t cell = 0;
        while (bytes.size() < size && ttyComStatInQue(port) != 0 && ttyReadCommByte(port, &cell) != 0) {
            bytes.push_back(static_cast<std::uint8_t>(cell));
        }
    }
    return bytes;
}

// Bytes the kernel holds for the terminal, seen through another descriptor.
int kernel_count(int fd) {
    int waiting = -1;
    return ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : -1;
}

// Waits until the kernel holds `size` bytes for the terminal, or the
// delivery limit passed; the last count.
int wait_for_kernel(int fd, int size) {
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryLimit;
    while (kernel_count(fd) < size && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return kernel_count(fd);
}

// Waits, without touching the port, until the kernel holds `size` bytes for
// the terminal (seen through `kernel_fd`), then returns the port's count. The
// port's buffer must be empty: a port that has buffered part of a burst
// counts only that part, so asking it while the rest arrives could stall.
std::int32_t wait_for_count(int kernel_fd, std::int32_t port, std::int32_t size) {
    wait_for_kernel(kernel_fd, size);
    return ttyComStatInQue(port);
}

// Leaves the terminal as a previous user may have: canonical, echoing,
// translating line ends, with software and hardware flow control, without
// CLOCAL, reads waiting for a timer, at another rate. What a test sees after
// an open is then what tty32 set, not what the pair started with.
void leave_cooked(int fd) {
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    tio.c_iflag |= ICRNL | INLCR | IXON | IXOFF | ISTRIP | BRKINT;
    tio.c_oflag |= OPOST;
    tio.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    tio.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    tio.c_cflag |= CSTOPB | CRTSCTS;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 5;
    cfsetspeed(&tio, B1200);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
}

// One pseudo-terminal pair whose device, left cooked, tty32 opens by name;
// the test plays the far end of the line on the controlling side.
struct test_pty : klov::line::pty_pair {
    test_pty() { leave_cooked(device_fd()); }
};

int exclusive_flag(int fd) {
    int flag = -1;
    return ioctl(fd, TIOCGEXCL, &flag) == 0 ? flag : -1;
}

class PortTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = ttyOpenPort(pty.device().c_str(), 115200);
        ASSERT_GE(port, 0) << "errno " << errno;
    }
    void TearDown() override {
        if (port >= 0) {
            EXPECT_EQ(ttyClosePort(port), 0);
        }
    }

    test_pty pty;
    std::int32_t port = -1;
};

TEST_F(PortTest, BytesFromTheLineAreCountedThenReadInOrder) {
    const auto sent = every_byte_value();
    write_raw(pty.controller(), sent);
    EXPECT_EQ(wait_for_count(pty.device_fd(), port, 256), 256);

    for (std::uint8_t expected : sent) {
        std::int32_t cell = -1;
        ASSERT_EQ(ttyReadCommByte(port, &cell), 1);
        ASSERT_EQ(cell, expected);
    }
    EXPECT_EQ(ttyComStatInQue(port), 0);
    std::int32_t cell = 12345;
    EXPECT_EQ(ttyReadCommByte(port, &cell), 0);
    EXPECT_EQ(cell, 12345) << "a read that takes nothing leaves the cell alone";
}

TEST_F(PortTest, CountFollowsBufferedBytesAsTheyAreTaken) {
    write_raw(pty.controller(), pattern(10));
    ASSERT_EQ(wait_for_count(pty.device_fd(), port, 10), 10);
    std::int32_t cell = 0;
    ASSERT_EQ(ttyReadCommByte(port, &cell), 1);
    EXPECT_EQ(ttyComStatInQue(port), 9);

    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(ttyReadCommByte(port, &cell), 1);
    }
    // With the buffer empty, bytes that arrived since are counted again.
    write_raw(pty.controller(), pattern(5));
    EXPECT_EQ(wait_for_count(pty.device_fd(), port, 5), 5);
}

TEST_F(PortTest, BytesWrittenReachTheOtherEndUnchanged) {
    const auto sent = every_byte_value();
    EXPECT_EQ(ttyWriteCommBlock(port, sent.data(), static_cast<std::int32_t>(sent.size())), 256);
    EXPECT_EQ(read_raw(pty.controller(), sent.size()), sent);
}

TEST_F(PortTest, WriteArgumentsGiveTheirResultsAndSendNothing) {
    const std::uint8_t byte = 0x55;
    struct Case {
        const char *name;
        const std::uint8_t *data;
        std::int32_t count;
        std::int32_t result;
    };
    const Case cases[] = {
        {"zero bytes", &byte, 0, 0},
        {"zero bytes from null", nullptr, 0, 0},
        {"negative count", &byte, -1, -1},
        {"most negative count", &byte, INT32_MIN, -1},
        {"null data with bytes", nullptr, 5, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ttyWriteCommBlock(port, c.data, c.count), c.result) << c.name;
    }
    EXPECT_TRUE(read_raw(pty.controller(), 1, 100).empty());
}

TEST_F(PortTest, ReceiveFlushDiscardsBufferedAndKernelBytes) {
    write_raw(pty.controller(), pattern(10));
    ASSERT_EQ(wait_for_count(pty.device_fd(), port, 10), 10);
    std::int32_t cell = 0;
    ASSERT_EQ(ttyReadCommByte(port, &cell), 1);  // the other nine now sit in the port's buffer

    // More bytes wait in the kernel behind the buffered ones.
    write_raw(pty.controller(), pattern(5));
    ASSERT_EQ(wait_for_kernel(pty.device_fd(), 5), 5);

    EXPECT_EQ(ttyFlushComm(port, 1), 0);
    EXPECT_EQ(ttyComStatInQue(port), 0);
    EXPECT_EQ(kernel_count(pty.device_fd()), 0);
    EXPECT_EQ(ttyReadCommByte(port, &cell), 0);

    // Only what arrives after the flush is read.
    write_raw(pty.controller(), {0xA5});
    EXPECT_EQ(read_port(port, 1), std::vector<std::uint8_t>{0xA5});
    EXPECT_EQ(ttyWaitInQue(port, 100), 0);
}

TEST_F(PortTest, TransmitFlushIsAcceptedAndTheLineKeepsWorking) {
    EXPECT_EQ(ttyFlushComm(port, 0), 0);
    const auto sent = pattern(300);
    EXPECT_EQ(ttyWriteCommBlock(port, sent.data(), 300), 300);
    EXPECT_EQ(read_raw(pty.controller(), sent.size()), sent);
}

TEST_F(PortTest, UnknownQueueNumbersAreRefusedAndDiscardNothing) {
    write_raw(pty.controller(), pattern(3));
    ASSERT_EQ(wait_for_count(pty.device_fd(), port, 3), 3);
    for (std::int32_t queue : {-1, 2, 3, INT32_MAX, INT32_MIN}) {
        errno = 0;
        EXPECT_EQ(ttyFlushComm(port, queue), -1) << "queue " << queue;
        EXPECT_EQ(errno, EINVAL) << "queue " << queue;
    }
    EXPECT_EQ(ttyComStatInQue(port), 3);
}

TEST_F(PortTest, BurstAboveTheReceiveBufferArrivesCompleteInOrder) {
    const auto sent = pattern(20000);
    std::thread writer([&] { write_raw(pty.controller(), sent); });
    const auto received = read_port(port, sent.size());
    writer.join();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_EQ(received, sent);
}

TEST(LargeWrite, WriteLargerThanTheLineHoldsCompletesWhileTheOtherEndDrains) {
    // At 4 000 000 baud the bytes' line time, which the write waits for, is
    // well under a second.
    test_pty pty;
    SKIP_WITHOUT_TERMIOS2(pty.device_fd());
    const std::int32_t port = ttyOpenPort(pty.device().c_str(), 4000000);
    ASSERT_GE(port, 0) << "errno " << errno;
    const auto sent = pattern(256 * 1024);
    std::vector<std::uint8_t> received;
    std::thread reader([&] { received = read_raw(pty.controller(), sent.size()); });
    const std::int32_t written = ttyWriteCommBlock(port, sent.data(), static_cast<std::int32_t>(sent.size()));
    reader.join();
    EXPECT_EQ(written, static_cast<std::int32_t>(sent.size()));
    EXPECT_EQ(received, sent);
    EXPECT_EQ(ttyClosePort(port), 0);
}

// Seconds since `start`.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Drain, WithLineTimeAWriteToAPtyTakesTheBytesTimeAtThePortsSettings) {
    // 96 bytes: 0.1 s at 9600 baud with 10 bits a character, 0.12 s with
    // 12 (8E2).
    struct Case {
        const char *mode;
        double line_seconds;
    };
    for (const Case c : {Case{"8N1", 0.1}, Case{"8E2", 0.12}}) {
        test_pty pty;
        const std::int32_t port = ttyOpenPortEx(pty.device().c_str(), 9600, c.mode, TTY32_LINE_TIME);
        ASSERT_GE(port, 0) << c.mode << ", errno " << errno;
        const auto sent = pattern(96);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ttyWriteCommBlock(port, sent.data(), 96), 96) << c.mode;
        const double took = seconds_since(start);
        EXPECT_GE(took, c.line_seconds * 0.99) << c.mode;
        EXPECT_LT(took, 2 * c.line_seconds + 2.0) << c.mode << ": far beyond the bound";
        EXPECT_EQ(read_raw(pty.controller(), 96), sent) << c.mode;
        EXPECT_EQ(ttyClosePort(port), 0);
    }
}

TEST(Drain, WithoutLineTimeAWriteToAPtyEndsOnceTheKernelHasTheBytes) {
    // 96 bytes take 19.2 s at 50 baud; a pty has no line to wait for.
    test_pty pty;
    const std::int32_t port = ttyOpenPort(pty.device().c_str(), 50);
    ASSERT_GE(port, 0) << "errno " << errno;
    const auto sent = pattern(96);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ttyWriteCommBlock(port, sent.data(), 96), 96);
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_EQ(read_raw(pty.controller(), 96), sent);
    EXPECT_EQ(ttyClosePort(port), 0);
}

// The flushes (TIOCPKT_FLUSHREAD, TIOCPKT_FLUSHWRITE) of the near end that
// the far end of a pty in packet mode was told of since it last looked; the
// data it reads meanwhile is passed over.
int flushes_seen_by_far_end(int master) {
    int flushes = 0;
    std::uint8_t packet[4096];
    pollfd entry{master, POLLIN, 0};
    while (poll(&entry, 1, 0) > 0) {
        const ssize_t got = read(master, packet, sizeof packet);
        if (got <= 0) {
            break;
        }
        if (packet[0] != TIOCPKT_DATA) {
            flushes |= packet[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE);
        }
    }
    return flushes;
}

bool far_end_saw_output_flush(int master) { return (flushes_seen_by_far_end(master) & TIOCPKT_FLUSHWRITE) != 0; }

// A pty's "drain" ends before its far end has read the bytes, and a
// transmit flush discards what the far end has not read yet: on a pty the
// flush is never skipped, not even right after a write.
TEST(Drain, OnAPtyATransmitFlushIsNeverSkipped) {
    test_pty pty;
    SKIP_WITHOUT_TERMIOS2(pty.device_fd());
    const std::int32_t port = ttyOpenPort(pty.device().c_str(), 4000000);
    ASSERT_GE(port, 0);
    int on = 1;
    ASSERT_EQ(ioctl(pty.controller(), TIOCPKT, &on), 0);
    far_end_saw_output_flush(pty.controller());  // what the open did

    // The transmit flush is done by the next call on the port, here the
    // receive flush that the library asks for next.
    EXPECT_EQ(ttyFlushComm(port, 0), 0);
    EXPECT_EQ(ttyFlushComm(port, 1), 0);
    EXPECT_TRUE(far_end_saw_output_flush(pty.controller())) << "right after the open";
    const auto sent = pattern(64);
    ASSERT_EQ(ttyWriteCommBlock(port, sent.data(), 64), 64);
    EXPECT_EQ(ttyFlushComm(port, 0), 0);
    EXPECT_EQ(ttyWaitInQue(port, 0), 0);
    EXPECT_TRUE(far_end_saw_output_flush(pty.controller())) << "right after a write";
    EXPECT_EQ(ttyFlushComm(port, 0), 0);
    EXPECT_EQ(ttyComStatInQue(port), 0);
    EXPECT_TRUE(far_end_saw_output_flush(pty.controller())) << "right after a flush";
    EXPECT_EQ(ttyClosePort(port), 0);
}

// With the line time a pty is run as a UART: a write that waited the bytes'
// time has sent them, so the transmit flush before the next packet asks
// nothing of the kernel. A receive flush is asked for only when bytes wait.
// Each flush the kernel does wakes the far end (packet mode), which is what
// these skips save.
TEST(Drain, WithTheLineTimeOnlyFlushesThatDiscardSomethingReachTheKernel) {
    test_pty pty;
    SKIP_WITHOUT_TERMIOS2(pty.device_fd());
    const std::int32_t port = ttyOpenPortEx(pty.device().c_str(), 4000000, "8N1", TTY32_LINE_TIME);
    ASSERT_GE(port, 0);
    int on = 1;
    ASSERT_EQ(ioctl(pty.controller(), TIOCPKT, &on), 0);
    flushes_seen_by_far_end(pty.controller());  // what the open did

    const auto sent = pattern(64);
    ASSERT_EQ(ttyWriteCommBlock(port, sent.data(), 64), 64);
    EXPECT_EQ(ttyFlushComm(port, 0), 0);
    EXPECT_EQ(ttyFlushComm(port, 1), 0);
    EXPECT_EQ(flushes_seen_by_far_end(pty.controller()), 0) << "after a written packet, nothing waiting";

    // Bytes that wait are discarded, by the kernel.
    write_raw(pty.controller(), pattern(5));
    ASSERT_EQ(wait_for_kernel(pty.device_fd(), 5), 5);
    EXPECT_EQ(ttyFlushComm(port, 0), 0);
    EXPECT_EQ(ttyFlushComm(port, 1), 0);
    EXPECT_EQ(flushes_seen_by_far_end(pty.controller()), TIOCPKT_FLUSHREAD) << "bytes waiting";
    EXPECT_EQ(kernel_count(pty.device_fd()), 0);
    EXPECT_EQ(ttyComStatInQue(port), 0);
    EXPECT_EQ(ttyClosePort(port), 0);
}

TEST(StalledWrite, EndsAndReportsExactlyTheBytesTheLineTook) {
    // Nobody reads the other end, so the pseudo-terminal fills up and the
    // write runs into its time bound, which is short at a fast rate.
    test_pty pty;
    SKIP_WITHOUT_TERMIOS2(pty.device_fd());
    const std::int32_t port = ttyOpenPort(pty.device().c_str(), 4000000);
    ASSERT_GE(port, 0) << "errno " << errno;

    const auto sent = pattern(256 * 1024);
    const std::int32_t written = ttyWriteCommBlock(port, sent.data(), static_cast<std::int32_t>(sent.size()));
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<std::int32_t>(sent.size()));

    const auto received = read_raw(pty.controller(), sent.size(), 300);
    ASSERT_EQ(received.size(), static_cast<std::size_t>(written));
    EXPECT_TRUE(std::equal(received.begin(), received.end(), sent.begin()));
    EXPECT_EQ(ttyClosePort(port), 0);
}

TEST_F(PortTest, WaitTimesOutOnASilentLine) {
    EXPECT_EQ(ttyWaitInQue(port, 50), 0);
    EXPECT_EQ(ttyWaitInQue(port, 0), 0);
}

TEST_F(PortTest, WaitWithoutLimitWakesWhenABytesArrives) {
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        write_raw(pty.controller(), {0x42});
    });
    EXPECT_EQ(ttyWaitInQue(port, -1), 1);
    writer.join();
    std::int32_t cell = 0;
    EXPECT_EQ(ttyReadCommByte(port, &cell), 1);
    EXPECT_EQ(cell, 0x42);
}

TEST_F(PortTest, AWakeHandleEndsAWaitWithoutLimit) {
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(write(wake[1], "w", 1), 1);
    });
    EXPECT_EQ(ttyWaitInQueEx(port, -1, wake[0]), 0);
    waker.join();
    // The handle is only looked at: it is still ready, and a byte that
    // comes is still counted by the next wait without a wake.
    write_raw(pty.controller(), {0x42});
    EXPECT_EQ(ttyWaitInQueEx(port, 2000, -1), 1);
    close(wake[0]);
    close(wake[1]);
}

TEST_F(PortTest, TheWaitHandleIsTheDescriptorUnlessBytesAreBuffered) {
    intptr_t handle = -1;
    ASSERT_EQ(ttyGetWaitHandle(port, &handle), 0);
    pollfd entry{static_cast<int>(handle), POLLIN, 0};
    EXPECT_EQ(poll(&entry, 1, 0), 0);
    write_raw(pty.controller(), {1, 2});
    EXPECT_EQ(poll(&entry, 1, 2000), 1);
    ASSERT_EQ(wait_for_count(pty.device_fd(), port, 2), 2);
    // Taken into the port's buffer: the count, and the handle is not given.
    handle = -7;
    EXPECT_EQ(ttyGetWaitHandle(port, &handle), 2);
    EXPECT_EQ(handle, -7);
    errno = 0;
    EXPECT_EQ(ttyGetWaitHandle(port, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ttyGetWaitHandle(63, &handle), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(PortTest, WaitReturnsAtOnceWhileBytesAreBuffered) {
    write_raw(pty.controller(), {1, 2});
    ASSERT_EQ(wait_for_count(pty.device_fd(), port, 2), 2);
    std::int32_t cell = 0;
    ASSERT_EQ(ttyReadCommByte(port, &cell), 1);
    // The kernel is empty now; only the buffer holds the second byte. A wait
    // that asked the kernel would never return.
    ASSERT_EQ(kernel_count(pty.device_fd()), 0);
    EXPECT_EQ(ttyWaitInQue(port, -1), 1);
}

TEST_F(PortTest, AfterAWaitTookAllTheKernelHeldTheFirstEmptyQueryDoesNotAskItAgain) {
    // A caller that waits between its polls: the query that ends a poll
    // after the wait's bytes are read gives 0 without a read (the bytes
    // that came meanwhile stay in the kernel), and the next query or wait
    // takes them. A second round shows the wait sets this up each time.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        write_raw(pty.controller(), pattern(4));
        ASSERT_EQ(wait_for_kernel(pty.device_fd(), 4), 4);
        ASSERT_EQ(ttyWaitInQue(port, 1000), 4);
        std::int32_t cell = 0;
        for (int i = 0; i < 4; ++i) ASSERT_EQ(ttyReadCommByte(port, &cell), 1);

        write_raw(pty.controller(), pattern(3));
        ASSERT_EQ(wait_for_kernel(pty.device_fd(), 3), 3);
        EXPECT_EQ(ttyComStatInQue(port), 0);
        EXPECT_EQ(kernel_count(pty.device_fd()), 3) << "the query read the kernel";
        if (round == 0) {
            EXPECT_EQ(ttyComStatInQue(port), 3);
        } else {
            EXPECT_EQ(ttyWaitInQue(port, 0), 3);
        }
        for (int i = 0; i < 3; ++i) ASSERT_EQ(ttyReadCommByte(port, &cell), 1);
        EXPECT_EQ(ttyComStatInQue(port), 0);
    }
}

TEST_F(PortTest, AfterAWaitRanOutWithNothingHeldTheFirstQueryDoesNotAskAgainAndLosesNoByte) {
    // A caller whose wait ends with the time: the query that follows says 0
    // without a read, and a byte that arrived between the two calls is
    // taken by the next query, not lost. A wait that ends with bytes read
    // does not leave this behind for a later empty buffer twice.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(ttyWaitInQue(port, 1), 0);
        write_raw(pty.controller(), pattern(2));
        ASSERT_EQ(wait_for_kernel(pty.device_fd(), 2), 2);
        EXPECT_EQ(ttyComStatInQue(port), 0);
        EXPECT_EQ(kernel_count(pty.device_fd()), 2) << "the query read the kernel";
        ASSERT_EQ(ttyComStatInQue(port), 2);
        std::int32_t cell = 0;
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(ttyReadCommByte(port, &cell), 1);
            EXPECT_EQ(cell, static_cast<std::int32_t>(pattern(2)[static_cast<std::size_t>(i)]));
        }
        EXPECT_EQ(ttyComStatInQue(port), 0);
    }
}

TEST_F(PortTest, LineIsRawEightBitsWithoutFlowControl) {
    termios tio{};
    ASSERT_EQ(tcgetattr(pty.device_fd(), &tio), 0);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    EXPECT_NE(tio.c_cflag & CREAD, 0u);
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    // Reads never wait (the descriptor is non-blocking); VMIN 1 makes a read
    // of an empty line fail with EAGAIN, so that a read of 0 means hangup.
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));
}

TEST(Open, StandardRatesAreSetOnTheLine) {
    struct Case {
        std::int32_t baud;
        speed_t code;
    };
    const Case cases[] = {{50, B50},       {1200, B1200},     {9600, B9600},     {19200, B19200},
                          {57600, B57600}, {230400, B230400}, {921600, B921600}, {4000000, B4000000}};
    for (const Case &c : cases) {
        test_pty pty;
        SKIP_WITHOUT_TERMIOS2(pty.device_fd());
        const std::int32_t port = ttyOpenPort(pty.device().c_str(), c.baud);
        ASSERT_GE(port, 0) << c.baud << " baud, errno " << errno;
        termios tio{};
        ASSERT_EQ(tcgetattr(pty.device_fd(), &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), c.code) << c.baud << " baud";
        EXPECT_EQ(ttyClosePort(port), 0);
    }
}

TEST(Open, RatesOutsideTheRangeAreRefusedWithEinval) {
    test_pty pty;
    SKIP_WITHOUT_TERMIOS2(pty.device_fd());
    for (std::int32_t baud : {0, 1, 49, 12000001, -9600, INT32_MAX, INT32_MIN}) {
        errno = 0;
        EXPECT_EQ(ttyOpenPort(pty.device().c_str(), baud), -1) << baud << " baud";
        EXPECT_EQ(errno, EINVAL) << baud << " baud";
    }
    // Nothing was left behind: the terminal is not held exclusively.
    EXPECT_EQ(exclusive_flag(pty.device_fd()), 0);
}

TEST(Open, AnyRateInTheRangeIsSetAndReadBackAsSet) {
    for (std::int32_t baud : {74880, 250000, 1250000, 9601, 12345, 50, 12000000}) {
        test_pty pty;
        SKIP_WITHOUT_TERMIOS2(pty.device_fd());
        const std::int32_t port = ttyOpenPort(pty.device().c_str(), baud);
        ASSERT_GE(port, 0) << baud << " baud, errno " << errno;
        EXPECT_EQ(kernel_output_rate(pty.device_fd()), baud);
        EXPECT_EQ(kernel_input_rate(pty.device_fd()), baud);
        EXPECT_EQ(ttyClosePort(port), 0);
    }
}

TEST(Open, ModesAndFlowControlAreSetOnTheLine) {
    // A pseudo-terminal carries 8-bit bytes without parity: its driver sets
    // CS8 and clears PARENB whatever is asked, and keeps the rest, which is
    // what is checked here.
    struct Case {
        const char *mode;
        std::int32_t flags;
        tcflag_t set;
        tcflag_t clear;
    };
    const Case cases[] = {
        {"8N1", 0, 0, PARODD | CSTOPB | CRTSCTS | CMSPAR},
        {"8E1", 0, 0, PARODD | CSTOPB | CRTSCTS | CMSPAR},
        {"7O2", 0, PARODD | CSTOPB, CRTSCTS | CMSPAR},
        {"8o1", 0, PARODD, CSTOPB | CMSPAR},
        {"8M1", 0, PARODD | CMSPAR, CSTOPB},
        {"8S2", 0, CMSPAR | CSTOPB, PARODD},
        {"8N1", TTY32_FLOW_RTSCTS, CRTSCTS, CSTOPB},
        {"8E2", TTY32_FLOW_RTSCTS, CRTSCTS | CSTOPB, PARODD},
    };
    for (const Case &c : cases) {
        test_pty pty;
        SKIP_WITHOUT_TERMIOS2(pty.device_fd());
        const std::int32_t port = ttyOpenPortEx(pty.device().c_str(), 9600, c.mode, c.flags);
        ASSERT_GE(port, 0) << c.mode << " " << c.flags << ", errno " << errno;
        termios tio{};
        ASSERT_EQ(tcgetattr(pty.device_fd(), &tio), 0);
        EXPECT_EQ(tio.c_cflag & c.set, c.set) << c.mode << " " << c.flags;
        EXPECT_EQ(tio.c_cflag & c.clear, 0u) << c.mode << " " << c.flags;
        EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600)) << c.mode;
        EXPECT_EQ(ttyClosePort(port), 0);
    }
}

TEST(Open, ATerminalOpensAgainInEveryModeAfterAnyOther) {
    // The kernel refuses a change that a pseudo-terminal's driver would undo
    // entirely; a second open with parity must not ask for one.
    test_pty pty;
    for (int round = 0; round < 2; ++round) {
        for (const char *mode : {"8E1", "8E1", "7O2", "8N1", "8E2", "7E1"}) {
            errno = 0;
            const std::int32_t port = ttyOpenPortEx(pty.device().c_str(), 9600, mode, 0);
            ASSERT_GE(port, 0) << mode << " in round " << round << ", errno " << errno;
            EXPECT_EQ(ttyClosePort(port), 0);
        }
    }
}

TEST(Open, RS485AndLowLatencyOnAPtyAreRefusedClearly) {
    test_pty pty;
    SKIP_WITHOUT_TERMIOS2(pty.device_fd());
    for (std::int32_t flags : {TTY32_RS485, TTY32_LOW_LATENCY, TTY32_RS485 | TTY32_LOW_LATENCY}) {
        errno = 0;
        EXPECT_EQ(ttyOpenPortEx(pty.device().c_str(), 9600, "8N1", flags), -1) << flags;
        EXPECT_EQ(errno, ENOTTY) << flags;
        EXPECT_EQ(exclusive_flag(pty.device_fd()), 0) << "a refused open leaves the device as it was";
    }
    // The device is free: a plain open works.
    const std::int32_t port = ttyOpenPort(pty.device().c_str(), 9600);
    EXPECT_GE(port, 0);
    EXPECT_EQ(ttyClosePort(port), 0);
}

TEST(Rs485, APtyRefusesTurnaroundDelaysAndWorksOn) {
    test_pty pty;
    SKIP_WITHOUT_TERMIOS2(pty.device_fd());
    const std::int32_t port = ttyOpenPort(pty.device().c_str(), 9600);
    ASSERT_GE(port, 0);
    for (const auto &[before, after, flags] :
         {std::tuple{0, 0, 0}, std::tuple{5, 2, 0}, std::tuple{0, 0, TTY32_RS485_RX_DURING_TX}}) {
        errno = 0;
        EXPECT_EQ(ttySetRs485(port, before, after, flags), -1);
        EXPECT_EQ(errno, ENOTTY) << before << " " << after << " " << flags;
    }
    // The refusal left the port working: a byte written by the far side
    // still arrives.
    const std::uint8_t byte = 0x5A;
    ASSERT_EQ(write(pty.controller(), &byte, 1), 1);
    EXPECT_GT(ttyWaitInQue(port, 2000), 0);
    std::int32_t cell = 0;
    EXPECT_EQ(ttyReadCommByte(port, &cell), 1);
    EXPECT_EQ(cell, 0x5A);
    EXPECT_EQ(ttyClosePort(port), 0);
}

TEST(LatencyTimer, APtyHasNoneAndAMissingDeviceIsNotFound) {
    test_pty pty;
    errno = 0;
    EXPECT_EQ(ttyGetLatencyTimer(pty.device().c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(ttyGetLatencyTimer("/dev/tty32-no-such-device"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Open, DevicesThatAreNotTerminalsAreRefused) {
    std::string path = (std::filesystem::temp_directory_path() / "tty32-regular-XXXXXX").string();
    std::vector<char> file(path.begin(), path.end());
    file.push_back('\0');
    const int fd = mkstemp(file.data());
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string missing = std::string(file.data()) + "-missing";

    struct Case {
        const char *name;
        const char *device;
        int error;
    };
    const Case cases[] = {
        {"regular file", file.data(), ENOTTY},
        {"null device", "/dev/null", ENOTTY},
        {"missing device", missing.c_str(), ENOENT},
        {"directory", "/", EISDIR},
        {"no name", nullptr, EINVAL},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(ttyOpenPort(c.device, 9600), -1) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
    }
    unlink(file.data());
}

TEST(Open, PortHoldsItsDeviceExclusively) {
    test_pty pty;
    SKIP_WITHOUT_TERMIOS2(pty.device_fd());
    const std::int32_t port = ttyOpenPort(pty.device().c_str(), 9600);
    ASSERT_GE(port, 0);
    EXPECT_EQ(exclusive_flag(pty.device_fd()), 1);

    errno = 0;
    EXPECT_EQ(ttyOpenPort(pty.device().c_str(), 9600), -1);
    EXPECT_EQ(errno, EBUSY);

    // The kernel refuses other opens of an exclusive terminal, except to a
    // privileged process; as root only the flag itself can be checked.
    if (geteuid() != 0) {
        errno = 0;
        const int other = open(pty.device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_EQ(other, -1);
        EXPECT_EQ(errno, EBUSY);
        if (other >= 0) close(other);
    }

    EXPECT_EQ(ttyClosePort(port), 0);
    EXPECT_EQ(exclusive_flag(pty.device_fd()), 0);
    const std::int32_t again = ttyOpenPort(pty.device().c_str(), 9600);
    EXPECT_GE(again, 0);
    EXPECT_EQ(ttyClosePort(again), 0);
}

TEST(InvalidPort, EveryCallRefusesWithoutTouchingAnything) {
    test_pty pty;
    const std::int32_t closed = ttyOpenPort(pty.device().c_str(), 9600);
    ASSERT_GE(closed, 0);
    ASSERT_EQ(ttyClosePort(closed), 0);

    struct Case {
        const char *name;
        std::int32_t port;
    };
    const Case cases[] = {
        {"minus one", -1},      {"most negative", INT32_MIN}, {"one past the table", kTableSize},
        {"largest", INT32_MAX}, {"closed", closed},
    };
    const std::uint8_t data[4] = {1, 2, 3, 4};
    for (const Case &c : cases) {
        std::int32_t cell = 777;
        EXPECT_EQ(ttyComStatInQue(c.port), 0) << c.name;
        EXPECT_EQ(ttyReadCommByte(c.port, &cell), 0) << c.name;
        EXPECT_EQ(cell, 777) << c.name;
        EXPECT_EQ(ttyWaitInQue(c.port, 10), -1) << c.name;
        EXPECT_EQ(ttyFlushComm(c.port, 0), -1) << c.name;
        EXPECT_EQ(ttyFlushComm(c.port, 1), -1) << c.name;
        EXPECT_EQ(ttyWriteCommBlock(c.port, data, 4), -1) << c.name;
        EXPECT_EQ(ttyWriteCommBlock(c.port, data, 0), -1) << c.name;
        EXPECT_EQ(ttyClosePort(c.port), -1) << c.name;
    }
    // The closed port's line saw none of it.
    EXPECT_TRUE(read_raw(pty.controller(), 1, 100).empty());
}

TEST(Close, BytesAWriteHandedOverStillReachTheFarEndAfterTheClose) {
    test_pty pty;
    const std::int32_t port = ttyOpenPort(pty.device().c_str(), 115200);
    ASSERT_GE(port, 0);
    const auto sent = pattern(100);
    ASSERT_EQ(ttyWriteCommBlock(port, sent.data(), 100), 100);
    EXPECT_EQ(ttyClosePort(port), 0);
    EXPECT_EQ(read_raw(pty.controller(), 100), sent) << "the far end had read none of it before the close";
}

// The far end goes away (as when a USB adapter is pulled out): the pty's
// controlling side closes.
void hang_up(test_pty &pty) { pty.close_controller(); }

// A pty's hangup discards what its near end had not read; bytes the port
// had already taken are still delivered, before the loss is reported.
TEST_F(PortTest, BytesTakenBeforeTheLossAreReadFirst) {
    write_raw(pty.controller(), {7, 8, 9});
    ASSERT_EQ(wait_for_count(pty.device_fd(), port, 3), 3);
    hang_up(pty);
    const std::uint8_t byte = 1;
    EXPECT_EQ(ttyWriteCommBlock(port, &byte, 1), -1) << "the loss is known now";
    EXPECT_EQ(ttyComStatInQue(port), 3);
    EXPECT_EQ(ttyWaitInQue(port, 0), 3);
    for (std::int32_t expected : {7, 8, 9}) {
        std::int32_t cell = 0;
        ASSERT_EQ(ttyReadCommByte(port, &cell), 1);
        EXPECT_EQ(cell, expected);
    }
    std::int32_t cell = 55;
    EXPECT_EQ(ttyReadCommByte(port, &cell), 0);
    EXPECT_EQ(cell, 55);
    errno = 0;
    EXPECT_EQ(ttyWaitInQue(port, 1000), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ttyComStatInQue(port), -1);
}

TEST_F(PortTest, ALossDuringAWaitEndsTheWaitAtOnce) {
    std::thread far_end([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        hang_up(pty);
    });
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    const std::int32_t result = ttyWaitInQue(port, 20000);
    const auto waited = std::chrono::steady_clock::now() - start;
    far_end.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the wait ran on to its end";
}

TEST(DeviceLoss, APortClosedAfterTheLossIsFreeAndANewLineWorks) {
    test_pty lost;
    const std::int32_t port = ttyOpenPort(lost.device().c_str(), 9600);
    ASSERT_GE(port, 0);
    hang_up(lost);
    const std::uint8_t byte = 1;
    EXPECT_EQ(ttyWriteCommBlock(port, &byte, 1), -1);
    EXPECT_EQ(ttyClosePort(port), 0);

    test_pty fresh;
    const std::int32_t again = ttyOpenPort(fresh.device().c_str(), 9600);
    ASSERT_GE(again, 0);
    EXPECT_EQ(ttyWaitInQue(again, 0), 0) << "the new port starts with no loss";
    EXPECT_EQ(ttyWriteCommBlock(again, &byte, 1), 1);
    EXPECT_EQ(read_raw(fresh.controller(), 1), std::vector<std::uint8_t>{1});
    EXPECT_EQ(ttyClosePort(again), 0);
}

// Opens `path` through tty32 in a child process: the errno of the refusal,
// 0 when the open succeeded, or -1 when the child failed otherwise.
int open_in_other_process(const std::string &path) {
    const pid_t child = fork();
    if (child == 0) {
        errno = 0;
        const std::int32_t port = ttyOpenPort(path.c_str(), 9600);
        _exit(port >= 0 ? 0 : (errno > 0 && errno < 126 ? errno : 126));
    }
    if (child < 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status) == 126 ? -1 : WEXITSTATUS(status);
}

TEST(Open, AnotherProcessCannotOpenAHeldDeviceEvenAsRoot) {
    test_pty pty;
    const std::int32_t port = ttyOpenPort(pty.device().c_str(), 9600);
    ASSERT_GE(port, 0);
    EXPECT_EQ(open_in_other_process(pty.device()), EBUSY) << "as uid " << geteuid();
    ASSERT_EQ(ttyClosePort(port), 0);
    // The lock went with the close.
    EXPECT_EQ(open_in_other_process(pty.device()), 0);
}

}  // namespace
