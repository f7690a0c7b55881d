// The contract of tty32 that every platform keeps alike: results and errno
// for bad identifiers and arguments, the flush and write rules, the close
// that exactly one of several threads wins, and a device that fails. One
// source, built natively (the line is a pseudo-terminal pair made here) and for
// Windows (the line is the COM port named by TTY32_TEST_PORT, which the
// runner maps to a pseudo-terminal whose other side it holds).
#include <tty32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "pty.hpp"
#endif

namespace {

constexpr std::int32_t TABLE_SIZE = TTY32_PORT_MAX;

// One line whose near end tty32 opens by name.
class test_line {
public:
    test_line() {
#if defined(_WIN32)
        const char *name = std::getenv("TTY32_TEST_PORT");
        if (name != nullptr) {
            device_ = name;
        }
#else
        device_ = pty_.device();
#endif
    }
    test_line(const test_line &) = delete;
    test_line &operator=(const test_line &) = delete;

    const std::string &device() const { return device_; }
    const char *name() const { return device_.c_str(); }

    // Takes the far end of the line away, as when an adapter is pulled out;
    // `port` is the line's near end, open through tty32. False where the
    // test cannot do that.
    bool hang_up(std::int32_t port) {
#if defined(_WIN32)
        // The runner's far end closes on a command and then makes a file.
        static const std::uint8_t command[] = "\0tty32-hang-up";
        const char *mark = std::getenv("TTY32_TEST_HANGUP_MARK");
        if (mark == nullptr || port < 0 ||
            ttyWriteCommBlock(port, command, static_cast<std::int32_t>(sizeof command)) !=
                static_cast<std::int32_t>(sizeof command)) {
            return false;
        }
        for (int waited_ms = 0; waited_ms < 10000; waited_ms += 20) {
            if (GetFileAttributesA(mark) != INVALID_FILE_ATTRIBUTES) {
                DeleteFileA(mark);
                return true;
            }
            Sleep(20);
        }
        return false;
#else
        (void)port;
        if (pty_.controller() < 0) {
            return false;
        }
        pty_.close_controller();
        return true;
#endif
    }

    // Makes the far end send GREETING; `port` is the line's near end. False
    // where the test cannot do that.
    bool far_end_says_hello(std::int32_t port) {
#if defined(_WIN32)
        // The runner's far end answers a command with the greeting.
        static const std::uint8_t command[] = "\0tty32-say-hello";
        return port >= 0 && ttyWriteCommBlock(port, command, static_cast<std::int32_t>(sizeof command)) ==
                                static_cast<std::int32_t>(sizeof command);
#else
        (void)port;
        return pty_.controller() >= 0 &&
               write(pty_.controller(), GREETING, sizeof GREETING - 1) == static_cast<ssize_t>(sizeof GREETING - 1);
#endif
    }

    static constexpr char GREETING[] = "tty32 far end: hello";

private:
    std::string device_;
#if !defined(_WIN32)
    klov::line::pty_pair pty_;
#endif
};

// A device name that names nothing.
const char *missing_device() {
#if defined(_WIN32)
    return "COM42";
#else
    return "/dev/tty32-no-such-device";
#endif
}

class OpenPort : public ::testing::Test {
protected:
    void SetUp() override {
        if (line.device().empty()) {
            GTEST_SKIP() << "no line to open (TTY32_TEST_PORT is not set)";
        }
        port = ttyOpenPort(line.name(), 115200);
        ASSERT_GE(port, 0) << line.device() << ", errno " << errno;
    }
    void TearDown() override {
        if (port >= 0) {
            EXPECT_EQ(ttyClosePort(port), 0);
        }
    }

    test_line line;
    std::int32_t port = -1;
};

TEST(Contract, IdentifiersThatNameNoPortGiveTheDocumentedResults) {
    const std::uint8_t data[3] = {1, 2, 3};
    for (std::int32_t port : {-1, -1000, INT32_MIN, TABLE_SIZE, TABLE_SIZE + 1, 1000, INT32_MAX, 0, 5, 63}) {
        SCOPED_TRACE(port);
        std::int32_t cell = 0x5A5A;
        EXPECT_EQ(ttyComStatInQue(port), 0);
        EXPECT_EQ(ttyReadCommByte(port, &cell), 0);
        EXPECT_EQ(cell, 0x5A5A) << "the cell is not written";
        struct Call {
            const char *name;
            std::int32_t result;
        };
        errno = 0;
        const Call calls[] = {
            {"wait", ttyWaitInQue(port, 10)},
            {"flush transmit", ttyFlushComm(port, 0)},
            {"flush receive", ttyFlushComm(port, 1)},
            {"write", ttyWriteCommBlock(port, data, 3)},
            {"write nothing", ttyWriteCommBlock(port, data, 0)},
            {"close", ttyClosePort(port)},
        };
        for (const Call &call : calls) {
            EXPECT_EQ(call.result, -1) << call.name;
        }
        EXPECT_EQ(errno, EBADF);
    }
}

TEST(Contract, OpenArgumentsOutsideTheContractAreRefusedWithEinval) {
    struct Case {
        const char *name;
        const char *device;
        std::int32_t baud;
        const char *mode;
        std::int32_t flags;
    };
    const char *device = missing_device();
    const Case cases[] = {
        {"no name", nullptr, 9600, "8N1", 0},
        {"empty name", "", 9600, "8N1", 0},
        {"rate 0", device, 0, "8N1", 0},
        {"negative rate", device, -9600, "8N1", 0},
        {"rate below 50", device, 49, "8N1", 0},
        {"rate above 12 000 000", device, 12000001, "8N1", 0},
        {"largest rate", device, INT32_MAX, "8N1", 0},
        {"most negative rate", device, INT32_MIN, "8N1", 0},
        {"nine data bits", device, 9600, "9N1", 0},
        {"six data bits", device, 9600, "6E1", 0},
        {"unknown parity", device, 9600, "8X1", 0},
        {"three stop bits", device, 9600, "8N3", 0},
        {"mode too short", device, 9600, "8N", 0},
        {"mode too long", device, 9600, "8N1 ", 0},
        {"empty mode", device, 9600, "", 0},
        {"unknown flag", device, 9600, "8N1", 0x10},
        {"all flags", device, 9600, "8N1", -1},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(ttyOpenPortEx(c.device, c.baud, c.mode, c.flags), -1) << c.name;
        EXPECT_EQ(errno, EINVAL) << c.name;
    }
}

TEST(Contract, AMissingDeviceIsRefusedWithEnoent) {
    errno = 0;
    EXPECT_EQ(ttyOpenPort(missing_device(), 9600), -1);
    EXPECT_EQ(errno, ENOENT);
}

// True under Wine, which lets a COM port be opened twice: it does not apply
// the share mode of CreateFile to devices.
bool shares_com_ports() {
#if defined(_WIN32)
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

TEST_F(OpenPort, ASecondOpenOfTheDeviceIsRefusedWithEbusy) {
    if (shares_com_ports()) {
        GTEST_SKIP() << "Wine opens a COM port twice";
    }
    errno = 0;
    EXPECT_EQ(ttyOpenPort(line.name(), 115200), -1);
    EXPECT_EQ(errno, EBUSY);
}

TEST_F(OpenPort, UnknownFlushQueuesAreRefusedWithEinval) {
    for (std::int32_t queue : {-1, 2, 3, INT32_MAX, INT32_MIN}) {
        errno = 0;
        EXPECT_EQ(ttyFlushComm(port, queue), -1) << "queue " << queue;
        EXPECT_EQ(errno, EINVAL) << "queue " << queue;
    }
    EXPECT_EQ(ttyFlushComm(port, 0), 0);
    EXPECT_EQ(ttyFlushComm(port, 1), 0);
}

TEST_F(OpenPort, BadWriteArgumentsAreRefusedWithEinval) {
    const std::uint8_t byte = 0x55;
    struct Case {
        const char *name;
        const std::uint8_t *data;
        std::int32_t count;
    };
    const Case cases[] = {
        {"negative count", &byte, -1},
        {"most negative count", &byte, INT32_MIN},
        {"null data with bytes", nullptr, 5},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(ttyWriteCommBlock(port, c.data, c.count), -1) << c.name;
        EXPECT_EQ(errno, EINVAL) << c.name;
    }
    EXPECT_EQ(ttyWriteCommBlock(port, &byte, 0), 0);
    EXPECT_EQ(ttyWriteCommBlock(port, nullptr, 0), 0);
}

TEST(Contract, OfClosesRacingForOnePortExactlyOneSucceeds) {
    test_line line;
    if (line.device().empty()) {
        GTEST_SKIP() << "no line to open (TTY32_TEST_PORT is not set)";
    }
    constexpr int THREADS = 8;
    for (int round = 0; round < 20; ++round) {
        const std::int32_t port = ttyOpenPort(line.name(), 9600);
        ASSERT_GE(port, 0) << "round " << round << ", errno " << errno;
        std::atomic<bool> go{false};
        std::atomic<int> succeeded{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                if (ttyClosePort(port) == 0) {
                    ++succeeded;
                }
            });
        }
        go.store(true);
        for (std::thread &t : threads) {
            t.join();
        }
        ASSERT_EQ(succeeded.load(), 1) << "round " << round;
    }
}

TEST_F(OpenPort, ALostDeviceIsReportedByEveryCallUntilTheClose) {
    if (!line.hang_up(port)) {
        GTEST_SKIP() << "this line's far end cannot be taken away";
    }
    const std::uint8_t data[4] = {1, 2, 3, 4};
    errno = 0;
    EXPECT_EQ(ttyWriteCommBlock(port, data, 4), -1) << "nothing was written";
    EXPECT_NE(errno, 0);
    for (int again = 0; again < 3; ++again) {
        SCOPED_TRACE(again);
        errno = 0;
        EXPECT_EQ(ttyWaitInQue(port, 1000), -1);
        EXPECT_NE(errno, 0);
        errno = 0;
        EXPECT_EQ(ttyComStatInQue(port), -1);
        EXPECT_NE(errno, 0);
        std::int32_t cell = 77;
        EXPECT_EQ(ttyReadCommByte(port, &cell), 0);
        EXPECT_EQ(cell, 77);
        EXPECT_EQ(ttyWriteCommBlock(port, data, 4), -1);
        EXPECT_EQ(ttyFlushComm(port, 1), -1);
    }
}

// A wake handle of the caller's, and a wait on a port's handle: a pipe and
// poll() on POSIX, an event and WaitForSingleObject on Windows.
struct wake_handle {
#if defined(_WIN32)
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    wake_handle() = default;
    ~wake_handle() { CloseHandle(event); }
    intptr_t handle() const { return reinterpret_cast<intptr_t>(event); }
    void set() { SetEvent(event); }
#else
    int ends[2] = {-1, -1};
    wake_handle() { EXPECT_EQ(pipe(ends), 0); }
    ~wake_handle() {
        close(ends[0]);
        close(ends[1]);
    }
    intptr_t handle() const { return ends[0]; }
    void set() { EXPECT_EQ(write(ends[1], "w", 1), 1); }
#endif
    wake_handle(const wake_handle &) = delete;
    wake_handle &operator=(const wake_handle &) = delete;
};

bool ready_within(intptr_t handle, int ms) {
#if defined(_WIN32)
    return WaitForSingleObject(reinterpret_cast<HANDLE>(handle), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
#else
    pollfd entry{static_cast<int>(handle), POLLIN, 0};
    return poll(&entry, 1, ms) == 1;
#endif
}

// Another thread's wake ends a wait without limit at once; the port's wait
// handle turns ready when bytes come, and bytes already in the port's buffer
// are a count instead of a handle.
TEST_F(OpenPort, AWakeEndsAWaitAndTheWaitHandleShowsArrivingBytes) {
    wake_handle wake;
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        wake.set();
    });
    EXPECT_EQ(ttyWaitInQueEx(port, -1, wake.handle()), 0);
    waker.join();

    intptr_t handle = -1;
    ASSERT_EQ(ttyGetWaitHandle(port, &handle), 0) << "errno " << errno;
    EXPECT_FALSE(ready_within(handle, 50)) << "ready on a quiet line";
    if (!line.far_end_says_hello(port)) {
        GTEST_SKIP() << "this line's far end cannot be made to send";
    }
    ASSERT_TRUE(ready_within(handle, 10000));
    std::int32_t cell = 0;
    ASSERT_EQ(ttyReadCommByte(port, &cell), 1);
    EXPECT_EQ(cell, test_line::GREETING[0]);
    // Let the rest arrive, then take it into the port's buffer: a count.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_GT(ttyComStatInQue(port), 0);
    handle = -7;
    EXPECT_GT(ttyGetWaitHandle(port, &handle), 0);
    EXPECT_EQ(handle, -7);
    EXPECT_EQ(ttyFlushComm(port, 1), 0);
}

// The wait sleeps for its whole time on a quiet line, ends when bytes
// arrive, and the bytes come out whole and in order, the first one too
// (which a wait may take from the device itself).
TEST_F(OpenPort, AWaitLastsItsTimeOnAQuietLineAndEndsWhenBytesArrive) {
    using clock = std::chrono::steady_clock;
    const auto ms_since = [](clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
    };
    auto start = clock::now();
    EXPECT_EQ(ttyWaitInQue(port, 0), 0);
    EXPECT_EQ(ttyWaitInQue(port, 300), 0);
    // The lower bound allows for a coarse system clock; the upper one is a
    // guard for a loaded machine.
    EXPECT_GE(ms_since(start), 250) << "a wait on a quiet line ended early";
    EXPECT_LT(ms_since(start), 5000);

    const std::string greeting = test_line::GREETING;
    if (!line.far_end_says_hello(port)) {
        GTEST_SKIP() << "this line's far end cannot be made to send";
    }
    start = clock::now();
    ASSERT_GT(ttyWaitInQue(port, 20000), 0) << "errno " << errno;
    EXPECT_LT(ms_since(start), 10000) << "the wait sat out its time although bytes came";
    std::string read;
    std::int32_t cell = 0;
    ASSERT_EQ(ttyReadCommByte(port, &cell), 1);
    read.push_back(static_cast<char>(cell));
    for (int waits = 0; read.size() < greeting.size() && waits < 100; ++waits) {
        const std::int32_t waiting = ttyWaitInQue(port, 100);
        ASSERT_GE(waiting, 0) << "errno " << errno;
        EXPECT_EQ(ttyComStatInQue(port), waiting);
        while (ttyReadCommByte(port, &cell) == 1) read.push_back(static_cast<char>(cell));
    }
    EXPECT_EQ(read, greeting);
    EXPECT_EQ(ttyComStatInQue(port), 0);
}

// What the calling thread has used so far: CPU time, user and system, in
// milliseconds, and the times it went to sleep in the kernel (-1 where the
// OS does not count them; Windows, and Wine, keep no such count). Both
// back ends wait in the calling thread, and the thread's own figures leave
// out what the rest of the process does (Wine's threads, under Wine).
struct thread_use {
    std::int64_t cpu_ms = -1;
    std::int64_t sleeps = -1;
};

thread_use this_thread_use() {
    thread_use use;
#if defined(_WIN32)
    FILETIME created{}, ended{}, kernel{}, user{};
    if (GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) {
        const auto ticks = [](const FILETIME &time) {
            return (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
        };
        use.cpu_ms = (ticks(kernel) + ticks(user)) / 10000;  // 100 ns ticks
    }
#else
#if defined(RUSAGE_THREAD)
    const int who = RUSAGE_THREAD;
#else
    const int who = RUSAGE_SELF;
#endif
    rusage usage{};
    if (getrusage(who, &usage) == 0) {
        const auto ms = [](const timeval &time) {
            return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_usec / 1000;
        };
        use.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
        use.sleeps = usage.ru_nvcsw;
    }
#endif
    return use;
}

// A wait on a quiet line sleeps in the kernel until its bound: three waits
// of a second put the thread to sleep about three times and cost it next to
// no CPU. A wait that wakes every millisecond to look sleeps thousands of
// times (hundreds on a loaded machine, whose wake-ups come late), and costs
// about 100 ms of CPU on an idle machine; a spin costs its whole share of a
// core. The count of sleeps does not depend on the load; the CPU bound is
// 1 % of a core, which a loaded machine does not push a sleeping thread
// over (it is the thread's own time, not the process's).
TEST_F(OpenPort, AWaitOnAQuietLineCostsAlmostNoCpu) {
    const thread_use before = this_thread_use();
    ASSERT_GE(before.cpu_ms, 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ttyWaitInQue(port, 1000), 0);
    }
    const thread_use after = this_thread_use();
    const std::int64_t used = after.cpu_ms - before.cpu_ms;
    EXPECT_LT(used, 30) << used << " ms of the thread's CPU time in 3 s of waiting";
    if (before.sleeps >= 0) {
        const std::int64_t sleeps = after.sleeps - before.sleeps;
        EXPECT_LT(sleeps, 30) << "the thread slept " << sleeps << " times in 3 waits";
    }
}

// What an observer was shown, in order: one entry per call.
struct observation {
    std::vector<std::int32_t> directions;
    std::string sent;
    std::string received;
};

void TTY32_CALL observe(void *context, std::int32_t direction, const std::uint8_t *bytes, std::int32_t count) {
    auto *seen = static_cast<observation *>(context);
    seen->directions.push_back(direction);
    (direction == TTY32_SENT ? seen->sent : seen->received)
        .append(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(count));
}

TEST_F(OpenPort, AnObserverSeesTheBytesSentAndReceivedBeforeTheyAreRead) {
    observation seen;
    ASSERT_EQ(ttySetObserver(port, observe, &seen), 0);
    const std::string greeting = test_line::GREETING;
    if (!line.far_end_says_hello(port)) {
        GTEST_SKIP() << "this line's far end cannot be made to send";
    }
    // Under Wine the test's own command to the far end is sent first.
    const std::string command = seen.sent;
    // Received bytes are shown as the port takes them from the device,
    // before any of them is read, and the port still hands out each one.
    std::string read;
    for (int waits = 0; read.size() < greeting.size() && waits < 100; ++waits) {
        const std::int32_t waiting = ttyWaitInQue(port, 100);
        ASSERT_GE(waiting, 0) << "errno " << errno;
        EXPECT_GE(seen.received.size(), read.size() + static_cast<std::size_t>(waiting));
        std::int32_t cell = 0;
        while (ttyReadCommByte(port, &cell) == 1) read.push_back(static_cast<char>(cell));
    }
    EXPECT_EQ(read, greeting);
    EXPECT_EQ(seen.received, greeting);

    const std::uint8_t data[] = {0x10, 0x02, 0x00, 0xFF, 0x10, 0x03};
    ASSERT_EQ(ttyWriteCommBlock(port, data, 6), 6);
    EXPECT_EQ(seen.sent, command + std::string(reinterpret_cast<const char *>(data), 6));
    for (std::int32_t direction : seen.directions) {
        EXPECT_TRUE(direction == TTY32_SENT || direction == TTY32_RECEIVED) << direction;
    }

    ASSERT_EQ(ttySetObserver(port, nullptr, nullptr), 0);
    const std::size_t calls = seen.directions.size();
    ASSERT_EQ(ttyWriteCommBlock(port, data, 6), 6);
    EXPECT_EQ(seen.directions.size(), calls) << "a removed observer is not called";
}

TEST(Contract, AnObserverNeedsAnOpenPortAndTheCloseForgetsIt) {
    observation seen;
    for (std::int32_t port : {-1, 0, TABLE_SIZE - 1, TABLE_SIZE, INT32_MAX}) {
        errno = 0;
        EXPECT_EQ(ttySetObserver(port, observe, &seen), -1) << port;
        EXPECT_EQ(errno, EBADF) << port;
    }
    test_line line;
    if (line.device().empty()) {
        GTEST_SKIP() << "no line to open (TTY32_TEST_PORT is not set)";
    }
    std::int32_t port = ttyOpenPort(line.name(), 115200);
    ASSERT_GE(port, 0) << "errno " << errno;
    ASSERT_EQ(ttySetObserver(port, observe, &seen), 0);
    ASSERT_EQ(ttyClosePort(port), 0);
    errno = 0;
    EXPECT_EQ(ttySetObserver(port, observe, &seen), -1) << "closed";
    EXPECT_EQ(errno, EBADF);
    port = ttyOpenPort(line.name(), 115200);
    ASSERT_GE(port, 0) << "errno " << errno;
    const std::uint8_t byte = 0x55;
    EXPECT_EQ(ttyWriteCommBlock(port, &byte, 1), 1);
    EXPECT_TRUE(seen.directions.empty()) << "a port opened again starts without an observer";
    EXPECT_EQ(ttyClosePort(port), 0);
}

}  // namespace
