// tty32's portable front over a scripted back end: which kind of port a
// name picks, what the front asks of a back end and what it makes of the
// answers (the loss of a device, a drain that does or does not finish, the
// write's bound), with no OS in between.
#include <tty32.h>

#include "backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the scripted back end does and saw. Results are taken from the
// front of each list; an empty list gives the default.
struct script {
    // Positive errno that open_as returns unchanged, with 0 for success. The reads, writes and
    // purge results use the opposite sign and carry a failure as -errno.
    int open_error = 0;
    bool no_line = false;
    bool merge_flushes = true;
    std::vector<std::int32_t> reads;   // counts of bytes to hand over, or -errno
    std::vector<std::int32_t> waits;   // results of wait_readable
    std::vector<std::int32_t> writes;  // counts taken, or -errno; default: all
    std::vector<std::int32_t> drains;  // default 0
    std::int32_t purge_result = 0;
    // Positive errno like open_error, because fake_set_rs485 hands it straight back: ENOTTY here,
    // not -ENOTTY.
    int rs485_result = 0;

    // From here down the fields are the record, filled by the fake calls and read by the tests.
    // Assigning a fresh script clears the plan and the record together.
    std::string opened;
    std::string kind;
    tty32::line_settings settings;
    // One entry per call of fake_write, so the size is also the number of writes the front asked
    // for, and an empty list proves there was none.
    std::vector<std::int32_t> write_timeouts;
    std::vector<std::int64_t> drain_line_left_us;
    std::vector<std::string> purges;
    std::vector<std::string> calls;  // every call but close, in order
    int closes = 0;
};

// The back end is a table of plain functions with nowhere to keep a test's own state, so plan and
// record are one global. It outlives each test and must be reset between them.
script the;

// Removes the result it returns, so each scripted value serves one call. With writes = {4, -EPIPE}
// the first call gives 4, the second -EPIPE, and a third falls back to otherwise.
std::int32_t take(std::vector<std::int32_t> &list, std::int32_t otherwise) {
    if (list.empty()) {
        return otherwise;
    }
    const std::int32_t value = list.front();
    list.erase(list.begin());
    return value;
}

// Records the name and settings before giving the scripted result, so a refused open leaves its
// trace too. The settings are copied as they stand at this moment, which means the front must have
// parsed the mode by now. An open adds nothing to calls, so that list is still empty when a test's
// first operation begins.
int open_as(tty32::port_io &io, const char *device, const char *kind) {
    the.opened = device;
    the.kind = kind;
    the.settings = io.settings;
    io.no_line = the.no_line;
    // Tied to no_line: a drain vouches for an empty transmit queue only where there is a line to
    // drain onto.
    io.drain_empties = !the.no_line;
    io.merge_flushes = the.merge_flushes;
    return the.open_error;
}
int fake_open(tty32::port_io &io, const char *device) { return open_as(io, device, "network"); }
int local_open(tty32::port_io &io, const char *device) { return open_as(io, device, "local"); }
int fake_close(tty32::port_io &) {
    ++the.closes;
    return 0;
}
// Fills the buffer with 0xA0, 0xA1 and so on, starting over at each read. A negative count skips
// the loop and goes back as the error. The pattern must stay the same as in fake_bytes, which the
// observer test compares against.
std::int32_t fake_read(tty32::port_io &, std::uint8_t *into, std::int32_t size) {
    the.calls.push_back("read");
    const std::int32_t count = take(the.reads, 0);
    for (std::int32_t i = 0; i < count && i < size; ++i) {
        into[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return count;
}
// Answers at once and never sleeps, whatever time it is given, so a test of a long or endless wait
// costs no real time.
std::int32_t fake_wait(tty32::port_io &, std::int32_t, std::intptr_t) {
    the.calls.push_back("wait");
    return take(the.waits, 0);
}
// Ignores the data and keeps only the time limit. Without a script it takes the whole block; a
// scripted 0 stands for a device that found no room within the limit.
std::int32_t fake_write(tty32::port_io &, const std::uint8_t *, std::int32_t size, std::int32_t timeout_ms) {
    the.calls.push_back("write");
    the.write_timeouts.push_back(timeout_ms);
    return take(the.writes, size);
}
// A scripted 0 is a drain that finished and 1 is one that ran out of time. The line time left is
// recorded so that tests can check how the front computes it.
std::int32_t fake_drain(tty32::port_io &, std::int64_t line_left_us, std::int32_t) {
    the.calls.push_back("drain");
    the.drain_line_left_us.push_back(line_left_us);
    return take(the.drains, 0);
}
std::int32_t fake_purge(tty32::port_io &, tty32::queue_kind queue) {
    const char *name = queue == tty32::queue_kind::transmit  ? "transmit"
                       : queue == tty32::queue_kind::receive ? "receive"
                                                             : "both";
    // Entered in two lists: purges lets a test look at the flushes alone, calls shows where they
    // fall among the other operations.
    the.purges.push_back(name);
    the.calls.push_back(std::string("purge ") + name);
    return the.purge_result;
}

// The text is what the RS-485 test rebuilds and compares, so both must change together: delays 5
// and 2 with receiving left on give "rs485 5 2 rx".
int fake_set_rs485(tty32::port_io &, std::int32_t before_ms, std::int32_t after_ms, bool rx_during_tx) {
    the.calls.push_back("rs485 " + std::to_string(before_ms) + " " + std::to_string(after_ms) +
                        (rx_during_tx ? " rx" : ""));
    return the.rs485_result;
}

std::intptr_t fake_wait_handle(tty32::port_io &) {
    the.calls.push_back("wait_handle");
    return 77;
}

// The entries follow the member order of tty32::backend. Each function has a signature of its own,
// so two swapped entries would not compile.
const tty32::backend FAKE = {fake_open,  fake_close, fake_read,      fake_wait,       fake_write,
                             fake_drain, fake_purge, fake_set_rs485, fake_wait_handle};
}  // namespace

namespace tty32 {
// Differs from FAKE in its open function alone, which records "local" instead of "network". That
// is how a test tells which table entry the front chose.
const backend LOCAL_BACKEND = {local_open, fake_close, fake_read,      fake_wait,       fake_write,
                               fake_drain, fake_purge, fake_set_rs485, fake_wait_handle};
const port_kind PORT_KINDS[] = {{"net://", &FAKE}, {"", &LOCAL_BACKEND}};
// Written by hand, so it has to follow any entry added to or taken from PORT_KINDS.
const std::size_t PORT_KIND_COUNT = 2;
// strcmp needs a real string, so the front has to refuse a null name before it gets here; the
// latency timer test passes one.
std::int32_t latency_timer_of(const char *device) { return std::strcmp(device, "/dev/ttyUSB0") == 0 ? 16 : -1; }
}  // namespace tty32

namespace {

class Front : public ::testing::Test {
protected:
    void SetUp() override { the = script{}; }
    // Closes what a test left open, also after a failed ASSERT has ended it early, so that its
    // slot is not missing in the next test. A test that closes the port itself sets port back to
    // -1 or opens another, or this would close it a second time.
    void TearDown() override {
        if (port >= 0) {
            ttyClosePort(port);
        }
    }
    // A failed ASSERT leaves only this helper, not the test that called it. The test then goes on
    // with port at -1 and fails in its later checks.
    void open(const char *mode = "8N1", std::int32_t baud = 9600) {
        port = ttyOpenPortEx("net://peer:1", baud, mode, 0);
        ASSERT_GE(port, 0) << "errno " << errno;
    }
    std::int32_t port = -1;
};

TEST_F(Front, TheSchemeOfTheNamePicksTheKindOfPort) {
    struct Case {
        const char *device;
        const char *kind;
    };
    // "net:/x" is one slash short of the network scheme and has to be taken as a local name.
    for (const Case c : {Case{"net://host:7", "network"}, Case{"/dev/ttyUSB0", "local"}, Case{"COM3", "local"},
                         Case{"net:/x", "local"}}) {
        const std::int32_t id = ttyOpenPort(c.device, 9600);
        ASSERT_GE(id, 0) << c.device;
        EXPECT_EQ(the.kind, c.kind) << c.device;
        EXPECT_EQ(the.opened, c.device);
        EXPECT_EQ(ttyClosePort(id), 0);
    }
}

TEST_F(Front, AFailedOpenGivesTheBackEndsErrnoAndFreesItsSlot) {
    the.open_error = EHOSTUNREACH;
    // Cleared first, here and in the other tests, so that an errno left by an earlier call cannot
    // pass for the one expected.
    errno = 0;
    EXPECT_EQ(ttyOpenPort("net://nowhere:1", 9600), -1);
    EXPECT_EQ(errno, EHOSTUNREACH);
    the.open_error = 0;
    std::vector<std::int32_t> ports;
    // Opening as many ports as the table holds is the proof: had the failed open kept its slot,
    // the last of these would be refused.
    for (int i = 0; i < TTY32_PORT_MAX; ++i) {
        const std::int32_t id = ttyOpenPort("net://peer:1", 9600);
        ASSERT_GE(id, 0) << "the failed open kept a slot";
        ports.push_back(id);
    }
    for (std::int32_t id : ports) {
        EXPECT_EQ(ttyClosePort(id), 0);
    }
    // Equal to the number of successful opens, so the back end's close was not called for the open
    // that failed.
    EXPECT_EQ(the.closes, TTY32_PORT_MAX);
}

TEST_F(Front, AFullTableRefusesAnotherPortUntilOneCloses) {
    std::vector<std::int32_t> ports;
    for (int i = 0; i < TTY32_PORT_MAX; ++i) {
        const std::int32_t id = ttyOpenPort("net://peer:1", 9600);
        ASSERT_GE(id, 0) << "port " << i;
        ASSERT_LT(id, TTY32_PORT_MAX);
        ports.push_back(id);
    }
    // std::unique finds only neighbouring duplicates, hence the sort.
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(std::unique(ports.begin(), ports.end()), ports.end()) << "an identifier given twice";
    // The table's limit is its own error, not the process's EMFILE, and the
    // refused device is not opened.
    errno = 0;
    EXPECT_EQ(ttyOpenPort("net://refused:1", 9600), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(the.opened, "net://peer:1");
    const std::int32_t freed = ports[17];
    EXPECT_EQ(ttyClosePort(freed), 0);
    // With every other slot taken, the freed one is the only one the table can give. The
    // identifier is still in ports, so the loop below closes the new port with the rest.
    EXPECT_EQ(ttyOpenPort("net://refused:1", 9600), freed);
    for (std::int32_t id : ports) {
        EXPECT_EQ(ttyClosePort(id), 0);
    }
}

TEST_F(Front, AReadFailureIsStickyButBufferedBytesComeFirst) {
    open();
    the.reads = {3, -ENXIO};
    EXPECT_EQ(ttyComStatInQue(port), 3);
    std::int32_t cell = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ttyReadCommByte(port, &cell), 1);
        EXPECT_EQ(cell, 0xA0 + i);
    }
    errno = 0;
    EXPECT_EQ(ttyComStatInQue(port), -1);
    EXPECT_EQ(errno, ENXIO);
    the.reads = {5};  // the device would give bytes again: the loss stays
    EXPECT_EQ(ttyComStatInQue(port), -1);
    // A single byte read reports 0, nothing there, even on a lost device. The loss shows as -1 in
    // the calls around it.
    EXPECT_EQ(ttyReadCommByte(port, &cell), 0);
    EXPECT_EQ(ttyWaitInQue(port, 100), -1);
    EXPECT_EQ(errno, ENXIO);
    const std::uint8_t byte = 1;
    EXPECT_EQ(ttyWriteCommBlock(port, &byte, 1), -1);
    EXPECT_EQ(ttyFlushComm(port, 1), -1);
    EXPECT_TRUE(the.write_timeouts.empty()) << "a lost device is not written to";
}

TEST_F(Front, AFailureDuringAWaitEndsTheWaitWithTheErrno) {
    open();
    // The first wait finds nothing and the second fails. With no time limit the front must go past
    // the 0 and stop at the error.
    the.waits = {0, -EIO};
    errno = 0;
    EXPECT_EQ(ttyWaitInQue(port, -1), -1);
    EXPECT_EQ(errno, EIO);
}

TEST_F(Front, AWriteFailureWithNothingWrittenIsMinusOneAfterSomeBytesTheirCount) {
    open();
    const std::uint8_t data[10] = {};
    the.writes = {-EPIPE};
    errno = 0;
    EXPECT_EQ(ttyWriteCommBlock(port, data, 10), -1);
    EXPECT_EQ(errno, EPIPE);
    ASSERT_EQ(ttyClosePort(port), 0);

    open();
    the.writes = {4, -EPIPE};
    EXPECT_EQ(ttyWriteCommBlock(port, data, 10), 4);
    errno = 0;
    // The script is used up by now and fake_write would take all 10 bytes, so this -1 can only
    // come from the failure the front kept from the call before.
    EXPECT_EQ(ttyWriteCommBlock(port, data, 10), -1) << "and the next call reports the failure";
    EXPECT_EQ(errno, EPIPE);
}

TEST_F(Front, AWriteIsBoundedByTwiceItsLineTimePlus100Ms) {
    // 960 bytes at 9600 baud 8N1: one second on the line.
    open("8N1", 9600);
    std::vector<std::uint8_t> data(960);
    the.writes = {500, 0};  // then no room within the bound
    EXPECT_EQ(ttyWriteCommBlock(port, data.data(), 960), 500);
    // The second write, which took nothing, ends the call; the front does not try a third time.
    ASSERT_EQ(the.write_timeouts.size(), 2u);
    // Twice 1000 ms plus 100 ms is 2100 ms. The lower limit leaves 200 ms for time that passes
    // before the back end is called.
    EXPECT_LE(the.write_timeouts[0], 2100);
    EXPECT_GE(the.write_timeouts[0], 1900) << "the bound is the whole call's, not less";
    ASSERT_EQ(the.drain_line_left_us.size(), 1u) << "what was taken is drained";
    // 500 bytes are 0.52 s of the line, counted from the write's start.
    EXPECT_LE(the.drain_line_left_us[0], 520834);
    // 500 characters of 10 bits at 9600 baud take 5000 / 9600 s, or 520 833.3 us, which rounds up
    // to the limit above. The lower limit allows about 120 ms to go by between the start of the
    // write and the drain.
    EXPECT_GT(the.drain_line_left_us[0], 400000);
}

TEST_F(Front, TheLineTimeCountsEveryBitOfTheMode) {
    // A character is a start bit, the data bits, a parity bit unless the mode says N, and the stop
    // bits. 8E1 makes 1 + 8 + 1 + 1 = 11 bits, so 100 characters at 10 000 baud take 1100 / 10 000
    // s = 110 000 us.
    struct Case {
        const char *mode;
        std::int64_t line_us;  // 100 characters at 10 000 baud
    };
    for (const Case c :
         {Case{"8N1", 100000}, Case{"8E1", 110000}, Case{"8E2", 120000}, Case{"7N1", 90000}, Case{"7O2", 110000}}) {
        the = script{};
        open(c.mode, 10000);
        std::vector<std::uint8_t> data(100);
        ASSERT_EQ(ttyWriteCommBlock(port, data.data(), 100), 100);
        ASSERT_EQ(the.drain_line_left_us.size(), 1u);
        EXPECT_LE(the.drain_line_left_us[0], c.line_us) << c.mode;
        EXPECT_GT(the.drain_line_left_us[0], c.line_us - 50000) << c.mode;
        ASSERT_EQ(ttyClosePort(port), 0);
        port = -1;
    }
}

TEST_F(Front, TheModeIsReadInEitherCaseAndReachesTheBackEndInUpperCase) {
    struct Case {
        const char *mode;
        std::int32_t data_bits;
        char parity;
        std::int32_t stop_bits;
    };
    for (const Case c : {Case{"8N1", 8, 'N', 1}, Case{"8n1", 8, 'N', 1}, Case{"7e2", 7, 'E', 2}, Case{"8O1", 8, 'O', 1},
                         Case{"8m1", 8, 'M', 1}, Case{"7s2", 7, 'S', 2}}) {
        the = script{};
        open(c.mode);
        EXPECT_EQ(the.settings.data_bits, c.data_bits) << c.mode;
        EXPECT_EQ(the.settings.parity, c.parity) << c.mode;
        EXPECT_EQ(the.settings.stop_bits, c.stop_bits) << c.mode;
        ASSERT_EQ(ttyClosePort(port), 0);
        port = -1;
    }
    // Five and six data bits pace a virtual line but no port runs them.
    for (const char *mode : {"5N1", "6e1", "8x1", "8N3", "9N1"}) {
        errno = 0;
        // Calls the library directly because the fixture's open() asserts success.
        EXPECT_EQ(ttyOpenPortEx("net://peer:1", 9600, mode, 0), -1) << mode;
        EXPECT_EQ(errno, EINVAL) << mode;
    }
}

TEST_F(Front, ATransmitFlushIsSkippedOnlyWhenTheQueueIsKnownEmpty) {
    const std::uint8_t data[8] = {};
    struct Case {
        const char *name;
        bool no_line;
        std::vector<std::int32_t> writes;
        std::vector<std::int32_t> drains;
        const char *purge;  // what the transmit and receive flush ask of the OS
    };
    const Case cases[] = {
        {"after a drained write", false, {}, {0}, "receive"},
        {"after a drain that ran out of time", false, {}, {1}, "both"},
        {"after a write cut short", false, {5, 0}, {0}, "both"},
        {"on a device without a line", true, {}, {0}, "both"},
    };
    for (const Case &c : cases) {
        the = script{};
        the.no_line = c.no_line;
        open();
        the.writes = c.writes;
        the.drains = c.drains;
        // The result differs by case and is left unchecked: 5 for the write cut short, 8 for the
        // others. In the short case the drain reports success, yet the queue must still not count
        // as empty.
        ttyWriteCommBlock(port, data, 8);
        ASSERT_EQ(ttyFlushComm(port, 0), 0) << c.name;
        // The transmit flush before this one purges nothing by itself here. This receive flush
        // carries it along as one purge of "both", or asks for "receive" alone when the transmit
        // queue was known to be empty.
        ASSERT_EQ(ttyFlushComm(port, 1), 0) << c.name;
        EXPECT_EQ(the.purges, std::vector<std::string>{c.purge}) << c.name;
        ASSERT_EQ(ttyClosePort(port), 0);
        port = -1;
    }
    // Right after the open, and after a flush, nothing waits either.
    the = script{};
    open();
    EXPECT_EQ(ttyFlushComm(port, 0), 0);
    EXPECT_EQ(ttyFlushComm(port, 1), 0);
    EXPECT_EQ(ttyFlushComm(port, 0), 0);
    EXPECT_EQ(ttyFlushComm(port, 1), 0);
    EXPECT_EQ(the.purges, (std::vector<std::string>{"receive", "receive"}));
}

TEST_F(Front, APutOffTransmitFlushIsDoneByTheNextCallBeforeAnythingElse) {
    // Static so that the lambdas below can use it without a capture; a capturing lambda would not
    // convert to the plain function pointer in Case.
    static const std::uint8_t data[4] = {};
    struct Case {
        const char *name;
        void (*next)(std::int32_t port);
        const char *first_call;
    };
    const Case cases[] = {
        {"write", [](std::int32_t p) { ttyWriteCommBlock(p, data, 4); }, "write"},
        {"wait", [](std::int32_t p) { ttyWaitInQue(p, 0); }, "wait"},
        {"count", [](std::int32_t p) { ttyComStatInQue(p); }, "read"},
        {"read",
         [](std::int32_t p) {
             std::int32_t cell = 0;
             ttyReadCommByte(p, &cell);
         },
         "read"},
    };
    for (const Case &c : cases) {
        the = script{};
        the.no_line = true;  // a transmit flush is never skipped
        open();
        ASSERT_EQ(ttyFlushComm(port, 0), 0);
        EXPECT_TRUE(the.calls.empty()) << c.name << ": put off";
        c.next(port);
        // Must be an ASSERT: the lines below index the first two calls.
        ASSERT_GE(the.calls.size(), 2u) << c.name;
        EXPECT_EQ(the.calls[0], "purge transmit") << c.name;
        EXPECT_EQ(the.calls[1], c.first_call) << c.name;
        ASSERT_EQ(ttyClosePort(port), 0);
        port = -1;
    }
}

TEST_F(Front, WhereFlushesDoNotMergeATransmitFlushIsDoneAtOnce) {
    // Without this the transmit flush would be skipped, since the queue of a freshly opened port
    // with a line is known to be empty.
    the.no_line = true;
    the.merge_flushes = false;
    open();
    ASSERT_EQ(ttyFlushComm(port, 0), 0);
    EXPECT_EQ(the.calls, std::vector<std::string>{"purge transmit"});
    ASSERT_EQ(ttyFlushComm(port, 1), 0);
    EXPECT_EQ(the.calls, (std::vector<std::string>{"purge transmit", "purge receive"}));
}

TEST_F(Front, CloseDiscardsWhatAStalledWriteLeftBehind) {
    const std::uint8_t data[8] = {};
    open();
    the.writes = {3, 0};
    ASSERT_EQ(ttyWriteCommBlock(port, data, 8), 3);
    ASSERT_EQ(ttyClosePort(port), 0);
    port = -1;
    // Only the transmit side is discarded: 3 of the 8 bytes were taken and the write then stalled,
    // so those may still be queued.
    EXPECT_EQ(the.purges, std::vector<std::string>{"transmit"});

    the = script{};
    open();
    ASSERT_EQ(ttyWriteCommBlock(port, data, 8), 8);
    ASSERT_EQ(ttyClosePort(port), 0);
    port = -1;
    EXPECT_TRUE(the.purges.empty()) << "a drained write leaves nothing";

    // On a device without a line the far end may not have read what a
    // complete write handed over: the close leaves it to go out.
    the = script{};
    the.no_line = true;
    open();
    ASSERT_EQ(ttyWriteCommBlock(port, data, 8), 8);
    ASSERT_EQ(ttyClosePort(port), 0);
    port = -1;
    EXPECT_TRUE(the.purges.empty());
}

TEST_F(Front, AFailedPurgeIsTheLossOfTheDevice) {
    open();
    the.purge_result = -EIO;
    errno = 0;
    // A receive flush, because a transmit flush right after the open would be skipped and never
    // reach the failing purge.
    EXPECT_EQ(ttyFlushComm(port, 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ttyComStatInQue(port), -1);
}

TEST_F(Front, Rs485SettingsAreCheckedBeforeTheBackEndSeesThem) {
    open();
    struct Case {
        std::int32_t before;
        std::int32_t after;
        std::int32_t flags;
        int error;  // 0: reaches the back end
    };
    for (const Case c :
         {Case{0, 0, 0, 0}, Case{5, 2, TTY32_RS485_RX_DURING_TX, 0}, Case{TTY32_RS485_DELAY_MAX, 0, 0, 0},
          Case{TTY32_RS485_DELAY_MAX + 1, 0, 0, EINVAL}, Case{0, -1, 0, EINVAL},
          Case{0, TTY32_RS485_DELAY_MAX + 1, 0, EINVAL}, Case{0, 0, 0x2, EINVAL}}) {
        // Only the calls are cleared, not the whole script, since the same port stays open through
        // all the cases.
        the.calls.clear();
        errno = 0;
        const std::int32_t result = ttySetRs485(port, c.before, c.after, c.flags);
        if (c.error == 0) {
            EXPECT_EQ(result, 0) << c.before << " " << c.after;
            const std::string want = "rs485 " + std::to_string(c.before) + " " + std::to_string(c.after) +
                                     ((c.flags & TTY32_RS485_RX_DURING_TX) != 0 ? " rx" : "");
            EXPECT_EQ(the.calls, std::vector<std::string>{want});
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(errno, c.error) << c.before << " " << c.after << " " << c.flags;
            EXPECT_TRUE(the.calls.empty()) << "the back end saw a setting the front refuses";
        }
    }
    errno = 0;
    // The settings are valid, so the refusal can only be about the identifier, which no open port
    // has.
    EXPECT_EQ(ttySetRs485(63, 0, 0, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(Front, ARefusedRs485ModeLeavesThePortWorking) {
    open();
    the.rs485_result = ENOTTY;
    errno = 0;
    EXPECT_EQ(ttySetRs485(port, 1, 1, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    the.reads = {3};
    EXPECT_EQ(ttyComStatInQue(port), 3) << "a refusal was taken for the loss of the device";
    EXPECT_EQ(ttyFlushComm(port, 1), 0);
}

TEST_F(Front, TheLatencyTimerIsAskedOfLocalDevicesOnly) {
    EXPECT_EQ(ttyGetLatencyTimer("/dev/ttyUSB0"), 16);
    struct Case {
        const char *device;
        int error;
    };
    // Each of these must be refused before latency_timer_of is asked, as its -1 would not set the
    // errno expected here.
    for (const Case c : {Case{nullptr, EINVAL}, Case{"", EINVAL}, Case{"net://host:1", ENOTTY}}) {
        errno = 0;
        EXPECT_EQ(ttyGetLatencyTimer(c.device), -1);
        EXPECT_EQ(errno, c.error);
    }
}

// What an observer was shown: one entry per call.
struct shown_run {
    std::int32_t direction;
    std::vector<std::uint8_t> bytes;
    // Lets EXPECT_EQ compare whole lists of runs, direction and bytes together.
    bool operator==(const shown_run &) const = default;
};

struct observation {
    std::vector<shown_run> runs;
};

// The context is the pointer given to ttySetObserver, so the observation has to live as long as
// the observer may be called. The bytes are copied into the run, which keeps the record unchanged
// if the caller's buffer is used again.
void TTY32_CALL record_run(void *context, std::int32_t direction, const std::uint8_t *bytes, std::int32_t count) {
    static_cast<observation *>(context)->runs.push_back({direction, std::vector<std::uint8_t>(bytes, bytes + count)});
}

std::vector<std::uint8_t> fake_bytes(std::int32_t count) {
    std::vector<std::uint8_t> bytes;
    for (std::int32_t i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(0xA0 + i));
    return bytes;
}

TEST_F(Front, AnObserverIsShownEachRunReadAndEachPieceTheDeviceTook) {
    open();
    observation seen;
    ASSERT_EQ(ttySetObserver(port, record_run, &seen), 0);
    // One read takes three bytes; they are shown once, when they are read
    // from the device, not again as they are taken one by one.
    the.reads = {3};
    EXPECT_EQ(ttyComStatInQue(port), 3);
    std::int32_t cell = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ttyReadCommByte(port, &cell), 1);
    // The device takes a write in two pieces: each is shown as it goes.
    const std::uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    the.writes = {4, 2};
    ASSERT_EQ(ttyWriteCommBlock(port, data, 6), 6);
    // Nothing to read, a write that fails, a write of nothing: not shown.
    EXPECT_EQ(ttyComStatInQue(port), 0);
    the.writes = {-EPIPE};
    // Comes after the successful transfers because a write failure is lasting: the port would move
    // no more bytes afterwards.
    EXPECT_EQ(ttyWriteCommBlock(port, data, 6), -1);
    EXPECT_EQ(ttyWriteCommBlock(port, data, 0), -1);
    const std::vector<shown_run> expected = {
        {TTY32_RECEIVED, fake_bytes(3)},
        {TTY32_SENT, {1, 2, 3, 4}},
        {TTY32_SENT, {5, 6}},
    };
    EXPECT_EQ(seen.runs, expected);
}

TEST_F(Front, AnObserverIsRemovedByANullFunctionAndForgottenByTheClose) {
    open();
    observation seen;
    ASSERT_EQ(ttySetObserver(port, record_run, &seen), 0);
    // The context is still given, so it is the null function alone that removes the observer.
    ASSERT_EQ(ttySetObserver(port, nullptr, &seen), 0);
    const std::uint8_t byte = 7;
    the.reads = {2};
    EXPECT_EQ(ttyComStatInQue(port), 2);
    ASSERT_EQ(ttyWriteCommBlock(port, &byte, 1), 1);
    EXPECT_TRUE(seen.runs.empty()) << "a removed observer is not called";

    ASSERT_EQ(ttySetObserver(port, record_run, &seen), 0);
    const std::int32_t closed = port;
    ASSERT_EQ(ttyClosePort(port), 0);
    port = -1;
    open();
    // A precondition of the test: in a different slot, the missing observer would prove nothing
    // about what the close forgot.
    ASSERT_EQ(port, closed) << "the slot is used again";
    the.reads = {1};
    EXPECT_EQ(ttyComStatInQue(port), 1);
    ASSERT_EQ(ttyWriteCommBlock(port, &byte, 1), 1);
    EXPECT_TRUE(seen.runs.empty()) << "the port opened in the slot starts without an observer";
}

TEST_F(Front, AnObserverNeedsAnOpenPort) {
    observation seen;
    // No port is open in this test, so identifiers inside the table's range are refused as well.
    // The two extremes show that the range is checked for any 32-bit value.
    for (std::int32_t id : {-1, 0, 63, 64, INT32_MAX, INT32_MIN}) {
        errno = 0;
        EXPECT_EQ(ttySetObserver(id, record_run, &seen), -1) << id;
        EXPECT_EQ(errno, EBADF) << id;
    }
}

}  // namespace
