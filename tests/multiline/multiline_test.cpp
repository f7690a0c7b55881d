// Many lines in one process, on real pseudo-terminals behind the virtual
// line: lines in threads of their own, a master and a slave on the two ends
// of one line, the events of a lossy line against the retry count, and the
// loss of the device. Built with ThreadSanitizer too (the tsan preset).
#include <klov32.h>
#include <tty32.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty.hpp"
#include "relay.hpp"

namespace {

// One address is enough for all the tests, because each line has a single slave of its own.
constexpr std::int32_t kAddress = 7;

// A line end opened as an application opens it, with its line context.
struct End {
    // A negative port means the open failed. line then stays null, which is why the tests assert
    // on line alone.
    explicit End(const std::string &device) : port(ttyOpenPort(device.c_str(), 115200)) {
        if (port >= 0) line = klov_line_new(port);
    }
    // The context uses the port, so it is freed before the port is closed.
    ~End() {
        klov_line_free(line);
        if (port >= 0) ttyClosePort(port);
    }
    // A copy would free the same context and close the same port a second time.
    End(const End &) = delete;
    End &operator=(const End &) = delete;
    std::int32_t port;
    klov_line *line = nullptr;
};

// A slave that answers every payload with its bytes plus one, until stop.
void serve(End &slave, const std::atomic<bool> &stop) {
    klov_line_slave_initialize(slave.line, kAddress);
    std::uint8_t buffer[KLOV_RECEIVE_PAYLOAD_MAX];
    std::int32_t length = 0;
    // The flag is read between waits of at most 20 ms, so the thread ends soon after stop is set
    // even on a silent line.
    while (!stop.load()) {
        if (ttyWaitInQue(slave.port, 20) < 0) return;
        // Takes every packet already waiting before it sleeps again.
        while (klov_line_get_data(slave.line, buffer, &length, sizeof buffer) == 1) {
            // The bytes are unsigned, so FF wraps to 00; 7F becomes 80.
            for (std::int32_t i = 0; i < length; ++i) ++buffer[i];
            klov_line_send_response(slave.line, buffer, length);
        }
    }
}

struct Tally {
    int answered = 0;
    // Counts an exchange that failed as well as one whose answer had the wrong bytes.
    int wrong = 0;
};

// Initializes the slave, waits until that has an outcome, and then runs the exchanges one after
// the other. The outcome of the initialize is not in the tally; trouble with it shows only in the
// exchanges that follow.
Tally run_master(End &master, int exchanges, std::uint32_t timeout_ms, std::int32_t retries) {
    Tally t;
    std::int32_t length = 0;
    if (klov_line_send_init(master.line, kAddress, timeout_ms, retries) == 1) {
        while (klov_line_get_response(master.line, nullptr, &length, 0) == 0) ttyWaitInQue(master.port, 5);
    }
    for (int i = 0; i < exchanges; ++i) {
        // The first byte changes with each exchange, so a late answer to an earlier message is not
        // taken for the right one. For i = 4 the message 04 41 7F must come back as 05 42 80.
        const std::uint8_t message[3] = {static_cast<std::uint8_t>(i), 0x41, 0x7F};
        std::uint8_t answer[8];
        if (klov_line_exchange(master.line, kAddress, message, 3, answer, &length, sizeof answer, timeout_ms,
                               retries) == 1 &&
            length == 3 && answer[0] == static_cast<std::uint8_t>(i + 1) && answer[1] == 0x42 && answer[2] == 0x80) {
            ++t.answered;
        } else {
            ++t.wrong;
        }
    }
    return t;
}

TEST(MultiLine, AMasterAndASlaveInOneProcessOnTheTwoEndsOfOneLine) {
    // Declared before the two ends, so it is destroyed after them and the devices exist as long as
    // the ports are open.
    klov::line::virtual_line line;
    line.start();
    End master(line.device_a());
    End slave(line.device_b());
    ASSERT_NE(master.line, nullptr);
    ASSERT_NE(slave.line, nullptr);
    std::atomic<bool> stop{false};
    std::thread slave_thread([&] { serve(slave, stop); });
    const Tally t = run_master(master, 50, 500, 3);
    // The slave must serve until the master is done, so stop comes after run_master. The join
    // comes before the ends go out of scope, as the thread still uses one of them.
    stop = true;
    slave_thread.join();
    EXPECT_EQ(t.answered, 50);
    EXPECT_EQ(t.wrong, 0);
    EXPECT_EQ(klov_line_get_retries(master.line, 0), 0) << "a clean line needs no retransmission";
}

TEST(MultiLine, FourLinesInFourThreadsEachAgainstItsOwnSlave) {
    constexpr int kLines = 4;
    std::vector<std::unique_ptr<klov::line::virtual_line>> lines;
    // Held by pointer because End can't be copied or moved. Both vectors come after lines, so the
    // ends are closed before their lines are destroyed.
    std::vector<std::unique_ptr<End>> masters, slaves;
    for (int i = 0; i < kLines; ++i) {
        lines.push_back(std::make_unique<klov::line::virtual_line>());
        lines.back()->start();
        masters.push_back(std::make_unique<End>(lines.back()->device_a()));
        slaves.push_back(std::make_unique<End>(lines.back()->device_b()));
        // All lines are opened and checked before the first thread starts. An assertion that
        // returned with a thread still running would end the process, since a joinable thread may
        // not be destroyed.
        ASSERT_NE(masters.back()->line, nullptr);
        ASSERT_NE(slaves.back()->line, nullptr);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Given its full size in advance: each master thread writes only its own element and the
    // vector never grows, so no lock is needed. The results are read after the joins.
    std::vector<Tally> tallies(kLines);
    for (int i = 0; i < kLines; ++i) {
        // i is captured by value, as the loop changes it while the threads are starting.
        threads.emplace_back([&, i] { serve(*slaves[static_cast<std::size_t>(i)], stop); });
    }
    std::vector<std::thread> master_threads;
    for (int i = 0; i < kLines; ++i) {
        master_threads.emplace_back([&, i] {
            tallies[static_cast<std::size_t>(i)] = run_master(*masters[static_cast<std::size_t>(i)], 40, 500, 3);
        });
    }
    // The masters are joined first. Stopping the slaves earlier would leave messages without an
    // answer.
    for (std::thread &t : master_threads) t.join();
    stop = true;
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < kLines; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tallies[static_cast<std::size_t>(i)].answered, 40);
        EXPECT_EQ(tallies[static_cast<std::size_t>(i)].wrong, 0);
    }
}

struct Counts {
    std::atomic<int> retransmitted{0};
    std::atomic<int> expired{0};
    std::atomic<int> sent{0};
};

// Called by the library for each event of the line; context is the Counts object handed over with
// the observer. Kinds other than these three are ignored.
void KLOV32_CALL count_event(void *context, const klov_event *e) {
    auto *c = static_cast<Counts *>(context);
    if (e->kind == KLOV_EVENT_RETRANSMITTED) ++c->retransmitted;
    if (e->kind == KLOV_EVENT_EXPIRED) ++c->expired;
    if (e->kind == KLOV_EVENT_SENT) ++c->sent;
}

TEST(MultiLine, EventsOnALossyLineAgreeWithTheRetryCount) {
    klov::line::faults faults;
    faults.drop = 0.02;
    faults.seed = 23;
    klov::line::virtual_line line(faults);
    line.start();
    End master(line.device_a());
    End slave(line.device_b());
    ASSERT_NE(master.line, nullptr);
    Counts counts;
    klov_line_set_observer(master.line, count_event, &counts);
    std::atomic<bool> stop{false};
    std::thread slave_thread([&] { serve(slave, stop); });
    // A short timeout and many retries: losses cost little time, and an exchange fails only if
    // nine attempts in a row do.
    const Tally t = run_master(master, 60, 100, 8);
    stop = true;
    slave_thread.join();
    const int retries = klov_line_get_retries(master.line, 0);
    EXPECT_GT(retries, 0) << "the line lost nothing: the test shows nothing";
    EXPECT_EQ(counts.retransmitted.load(), retries);
    // Each timeout either leads to a retransmission or ends the exchange. A message answered at
    // the second attempt has one of each; one given up after 8 retries has 9 timeouts, 8
    // retransmissions and one wrong exchange, so the equation holds for both.
    EXPECT_EQ(counts.expired.load(), retries + t.wrong);
    EXPECT_EQ(counts.sent.load(), 61 + retries) << "the initialize, 60 data packets and every retransmission";
    // Up to five exchanges may fail, since losses on the line are expected here.
    EXPECT_GE(t.answered, 55);
}

TEST(MultiLine, TheLossOfTheDeviceIsAReason) {
    klov::line::pty_pair pty;
    End slave(pty.device());
    ASSERT_NE(slave.line, nullptr);
    pty.release_device();
    pty.close_controller();
    std::uint8_t buffer[8];
    std::int32_t length = 0;
    // The return value is 0, so it does not report the loss by itself. The reason has to be read
    // from klov_line_error.
    EXPECT_EQ(klov_line_get_data(slave.line, buffer, &length, sizeof buffer), 0);
    EXPECT_EQ(klov_line_error(slave.line), KLOV_ERR_DEVICE_LOST);
    const std::uint8_t message[1] = {1};
    // Sending on the same context must fail with -1 and leave the same reason, not one of a
    // missing answer.
    EXPECT_EQ(klov_line_exchange(slave.line, 1, message, 1, buffer, &length, sizeof buffer, 200, 2), -1);
    EXPECT_EQ(klov_line_error(slave.line), KLOV_ERR_DEVICE_LOST);
}

// One direction of a line in memory between two threads.
struct Queue {
    // Guards bytes. Both threads reach the queue only through the functions below, which lock it.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::uint8_t> bytes;
};

// One end: reads from one queue, writes to the other.
struct MemoryEnd {
    // The pointers are borrowed: the queues belong to the test and must live as long as the ends.
    Queue *in;
    Queue *out;
};

std::int32_t KLOV32_CALL end_available(void *io) {
    auto *e = static_cast<MemoryEnd *>(io);
    const std::lock_guard<std::mutex> lock(e->in->mutex);
    return static_cast<std::int32_t>(e->in->bytes.size());
}
// Never waits: it gives one byte and returns 1, or returns 0 and leaves the cell alone when the
// queue is empty.
std::int32_t KLOV32_CALL end_read(void *io, std::int32_t *cell) {
    auto *e = static_cast<MemoryEnd *>(io);
    const std::lock_guard<std::mutex> lock(e->in->mutex);
    if (e->in->bytes.empty()) return 0;
    *cell = e->in->bytes.front();
    e->in->bytes.pop_front();
    return 1;
}
// Appends the whole block under one lock and reports all of it as written. The notification comes
// after the lock is released, so the woken reader does not run straight into it.
std::int32_t KLOV32_CALL end_write(void *io, const std::uint8_t *data, std::int32_t count) {
    auto *e = static_cast<MemoryEnd *>(io);
    {
        const std::lock_guard<std::mutex> lock(e->out->mutex);
        e->out->bytes.insert(e->out->bytes.end(), data, data + count);
    }
    e->out->arrived.notify_all();
    return count;
}
// Only queue 1, the incoming bytes, has anything to clear. Written bytes are already in the other
// end's queue, so there is no output waiting here.
std::int32_t KLOV32_CALL end_flush(void *io, std::int32_t queue) {
    auto *e = static_cast<MemoryEnd *>(io);
    if (queue == 1) {
        const std::lock_guard<std::mutex> lock(e->in->mutex);
        e->in->bytes.clear();
    }
    return 0;
}
std::int32_t KLOV32_CALL end_wait(void *io, std::int32_t timeout_ms) {
    auto *e = static_cast<MemoryEnd *>(io);
    std::unique_lock<std::mutex> lock(e->in->mutex);
    // The condition is tested before sleeping and after each waking, so bytes that came earlier
    // return at once and a spurious wake-up does not end the wait. After a timeout the size
    // returned is 0.
    e->in->arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms), [e] { return !e->in->bytes.empty(); });
    return static_cast<std::int32_t>(e->in->bytes.size());
}

TEST(MultiLine, TwoContextsJoinedInMemoryOnTwoThreads) {
    // Filled by position: available, read, write, flush, wait.
    constexpr klov_port_ops ops = {end_available, end_read, end_write, end_flush, end_wait};
    Queue to_slave, to_master;
    // The queues are crossed, so what one end writes is what the other reads.
    MemoryEnd master_end{&to_master, &to_slave};
    MemoryEnd slave_end{&to_slave, &to_master};
    klov_line *master = klov_line_new_custom(&ops, &master_end);
    klov_line *slave = klov_line_new_custom(&ops, &slave_end);
    ASSERT_NE(master, nullptr);
    ASSERT_NE(slave, nullptr);
    // Done before the slave thread starts, so the context is ready for the first message and no
    // two threads use it at once.
    klov_line_slave_initialize(slave, kAddress);
    std::atomic<bool> stop{false};
    std::thread slave_thread([&] {
        std::uint8_t buffer[KLOV_RECEIVE_PAYLOAD_MAX];
        std::int32_t length = 0;
        while (!stop.load()) {
            end_wait(&slave_end, 20);
            while (klov_line_get_data(slave, buffer, &length, sizeof buffer) == 1) {
                // Reversal makes the answer differ from the message: i 1 2 3 comes back as 3 2 1
                // i, hence the checks on answer[0] and answer[3].
                std::reverse(buffer, buffer + length);
                klov_line_send_response(slave, buffer, length);
            }
        }
    });
    int answered = 0;
    for (int i = 0; i < 200; ++i) {
        const std::uint8_t message[4] = {static_cast<std::uint8_t>(i), 1, 2, 3};
        std::uint8_t answer[8];
        std::int32_t length = 0;
        if (klov_line_exchange(master, kAddress, message, 4, answer, &length, sizeof answer, 1000, 2) == 1 &&
            length == 4 && answer[3] == static_cast<std::uint8_t>(i) && answer[0] == 3) {
            ++answered;
        }
    }
    stop = true;
    slave_thread.join();
    EXPECT_EQ(answered, 200);
    EXPECT_EQ(klov_line_get_retries(master, 0), 0);
    // Freed only after the join, because the slave thread works on one of the contexts until it
    // ends.
    klov_line_free(master);
    klov_line_free(slave);
}

#ifdef KLOV_TWO_LINES_EXAMPLE
TEST(MultiLine, TheTwoLinesExampleServesBothLines) {
    klov::line::virtual_line one, two;
    one.start();
    two.start();
    // The example gets both ends of each line. Its error output is merged into the text, so a
    // failed check can show it.
    const std::string command = std::string(KLOV_TWO_LINES_EXAMPLE) + " " + one.device_a() + " " + one.device_b() +
                                " " + two.device_a() + " " + two.device_b() + " 2>&1";
    FILE *out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, out) != nullptr) text += chunk;
    // The output is read to its end first. pclose then waits for the process, and 0 means it
    // exited normally with code 0.
    const int status = pclose(out);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("line 1: 20 of 20 exchanges answered"), std::string::npos) << text;
    EXPECT_NE(text.find("line 2: 20 of 20 exchanges answered"), std::string::npos) << text;
}
#endif

}  // namespace
