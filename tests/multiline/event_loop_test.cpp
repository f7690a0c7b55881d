// Lines in one thread's event loop: the handle and the deadline of a line,
// bytes already inside tty32 as work due now, one poll() loop serving
// several masters (with the retransmission its deadline brings), and a
// custom transport that gives its own handle. On real pseudo-terminals
// behind the virtual line.
#include <klov32.h>
#include <tty32.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pty.hpp"
#include "relay.hpp"

namespace {

constexpr std::int32_t kAddress = 5;

struct End {
    explicit End(const std::string &device) : port(ttyOpenPort(device.c_str(), 115200)), line(klov_line_new(port)) {}
    ~End() {
        klov_line_free(line);
        if (port >= 0) ttyClosePort(port);
    }
    End(const End &) = delete;
    End &operator=(const End &) = delete;
    std::int32_t port;
    klov_line *line;
};

// A slave on its own thread that answers each payload with itself, and
// leaves the first `ignore` packets unanswered (so that the master's
// deadline brings a retransmission).
class Slave {
public:
    Slave(const std::string &device, int ignore) : end(device), ignore_left(ignore) {
        klov_line_slave_initialize(end.line, kAddress);
        thread = std::thread([this] { serve(); });
    }
    ~Slave() {
        stop = true;
        thread.join();
    }

private:
    void serve() {
        std::uint8_t buffer[KLOV_RECEIVE_PAYLOAD_MAX];
        std::int32_t length = 0;
        while (!stop.load()) {
            if (ttyWaitInQue(end.port, 20) < 0) return;
            if (ignore_left > 0) {
                // Read and drop: the packet is lost to this slave.
                if (ttyComStatInQue(end.port) > 0) {
                    std::int32_t cell = 0;
                    while (ttyReadCommByte(end.port, &cell) == 1) {
                    }
                    --ignore_left;
                }
                continue;
            }
            while (klov_line_get_data(end.line, buffer, &length, sizeof buffer) == 1) {
                klov_line_send_response(end.line, buffer, length);
            }
        }
    }
    End end;
    int ignore_left;
    std::atomic<bool> stop{false};
    std::thread thread;
};

TEST(EventLoop, HandleAndDeadlineOfAMasterLine) {
    klov::line::virtual_line relay;
    relay.start();
    End master(relay.device_a());
    End far(relay.device_b());
    ASSERT_NE(master.line, nullptr);
    // The handle is a descriptor that polls readable when bytes come.
    const intptr_t handle = klov_line_handle(master.line);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(klov_line_timeout(master.line), -1) << "no exchange pending: no deadline";
    ASSERT_EQ(klov_line_send_data(master.line, kAddress, 300, 1, nullptr, 0), 1);
    const std::int32_t first = klov_line_timeout(master.line);
    EXPECT_GT(first, 0);
    EXPECT_LE(first, 301 + 600) << "the timer and at most the packet's line time";
    pollfd entry{static_cast<int>(handle), POLLIN, 0};
    EXPECT_EQ(poll(&entry, 1, 0), 0) << "nothing came yet";
    // The far end answers with two bytes: the handle turns readable.
    const std::uint8_t noise[2] = {0x41, 0x42};
    ASSERT_EQ(ttyWriteCommBlock(far.port, noise, 2), 2);
    ASSERT_EQ(poll(&entry, 1, 2000), 1);
    // Taken into tty32's buffer, the bytes no longer show on the handle:
    // the deadline says they are due now.
    ASSERT_GT(ttyComStatInQue(master.port), 0);
    EXPECT_EQ(klov_line_timeout(master.line), 0);
    std::int32_t length = 0;
    EXPECT_EQ(klov_line_get_response(master.line, nullptr, &length, 0), 0);
    EXPECT_GT(klov_line_timeout(master.line), 0) << "stray bytes taken: the timer again";
    // Once the timer has run out, the deadline is now, and the due call
    // retransmits.
    usleep(350 * 1000);
    EXPECT_EQ(klov_line_timeout(master.line), 0);
    EXPECT_EQ(klov_line_get_response(master.line, nullptr, &length, 0), 0);
    EXPECT_EQ(klov_line_get_retries(master.line, 0), 1);
    EXPECT_GT(klov_line_timeout(master.line), 0);
    // The handle of a tty32 port is its own.
    EXPECT_EQ(klov_line_set_handle(master.line, 3), 0);
    EXPECT_EQ(klov_line_error(master.line), KLOV_ERR_ARGUMENT);
    EXPECT_EQ(klov_line_handle(nullptr), -1);
    EXPECT_EQ(klov_line_timeout(nullptr), -1);
    EXPECT_EQ(klov_line_set_handle(nullptr, 3), 0);
}

TEST(EventLoop, OnePollLoopServesFourMasters) {
    constexpr int kLines = 4;
    constexpr int kExchanges = 20;
    std::vector<std::unique_ptr<klov::line::virtual_line>> relays;
    std::vector<std::unique_ptr<End>> masters;
    std::vector<std::unique_ptr<Slave>> slaves;
    for (int i = 0; i < kLines; ++i) {
        relays.push_back(std::make_unique<klov::line::virtual_line>());
        relays.back()->start();
        masters.push_back(std::make_unique<End>(relays.back()->device_a()));
        ASSERT_NE(masters.back()->line, nullptr);
        // The last slave ignores its first packet: only the loop's deadline
        // brings the retransmission that it answers.
        slaves.push_back(std::make_unique<Slave>(relays.back()->device_b(), i == kLines - 1 ? 1 : 0));
    }
    std::vector<int> answered(kLines, 0), failed(kLines, 0);
    auto start = [&](int i) {
        const std::uint8_t payload[2] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(answered[i])};
        return klov_line_send_data(masters[i]->line, kAddress, 200, 3, payload, 2);
    };
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(start(i), 1);
    int done = 0;
    for (int turns = 0; done < kLines && turns < 10000; ++turns) {
        pollfd entries[kLines];
        int wait = -1;
        for (int i = 0; i < kLines; ++i) {
            const std::int32_t t = klov_line_timeout(masters[i]->line);
            entries[i] = {static_cast<int>(klov_line_handle(masters[i]->line)), POLLIN, 0};
            if (t >= 0 && (wait < 0 || t < wait)) wait = t;
        }
        ASSERT_GE(wait, 0) << "every line has an exchange pending, so a deadline";
        ASSERT_GE(poll(entries, kLines, wait), 0);
        for (int i = 0; i < kLines; ++i) {
            if (entries[i].revents == 0 && klov_line_timeout(masters[i]->line) != 0) continue;
            std::uint8_t answer[8];
            std::int32_t length = 0;
            const std::int32_t r = klov_line_get_response(masters[i]->line, answer, &length, sizeof answer);
            if (r == 0) continue;
            if (r == 1 && length == 2 && answer[0] == i) {
                ++answered[i];
            } else {
                ++failed[i];
            }
            if (answered[i] + failed[i] == kExchanges) {
                ++done;
            } else {
                ASSERT_EQ(start(i), 1);
            }
        }
    }
    for (int i = 0; i < kLines; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answered[i], kExchanges);
        EXPECT_EQ(failed[i], 0);
    }
    EXPECT_EQ(klov_line_get_retries(masters[kLines - 1]->line, 0), 1);
}

// A transport over a pipe whose read end it gives as its handle.
struct PipePort {
    int ends[2] = {-1, -1};
    int waits = 0;
    PipePort() {
        if (pipe(ends) != 0) ends[0] = ends[1] = -1;
    }
    ~PipePort() {
        close(ends[0]);
        close(ends[1]);
    }
};
std::int32_t KLOV32_CALL pipe_available(void *io) {
    pollfd entry{static_cast<PipePort *>(io)->ends[0], POLLIN, 0};
    return poll(&entry, 1, 0) > 0 ? 1 : 0;
}
std::int32_t KLOV32_CALL pipe_read(void *io, std::int32_t *cell) {
    std::uint8_t byte = 0;
    if (pipe_available(io) == 0 || read(static_cast<PipePort *>(io)->ends[0], &byte, 1) != 1) return 0;
    *cell = byte;
    return 1;
}
std::int32_t KLOV32_CALL pipe_write(void *, const std::uint8_t *, std::int32_t count) { return count; }
std::int32_t KLOV32_CALL pipe_flush(void *, std::int32_t) { return 0; }
std::int32_t KLOV32_CALL pipe_wait(void *io, std::int32_t) {
    ++static_cast<PipePort *>(io)->waits;
    return pipe_available(io);
}
constexpr klov_port_ops kPipeOps = {pipe_available, pipe_read, pipe_write, pipe_flush, pipe_wait};

TEST(EventLoop, ACustomTransportGivesItsHandle) {
    PipePort io;
    ASSERT_GE(io.ends[0], 0);
    klov_line *line = klov_line_new_custom(&kPipeOps, &io);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(klov_line_handle(line), -1) << "none given yet";
    EXPECT_EQ(klov_line_set_handle(line, -2), 0);
    ASSERT_EQ(klov_line_set_handle(line, io.ends[0]), 1);
    EXPECT_EQ(klov_line_handle(line), io.ends[0]);
    // The line waits on the handle itself, not through the transport's wait.
    EXPECT_EQ(klov_line_wait(line, 20), 0);
    ASSERT_EQ(write(io.ends[1], "x", 1), 1);
    EXPECT_EQ(klov_line_wait(line, 2000), 1);
    EXPECT_EQ(io.waits, 0);
    std::int32_t length = 0;
    std::uint8_t buffer[4];
    EXPECT_EQ(klov_line_get_data(line, buffer, &length, sizeof buffer), 0);
    // And the wake ends that wait at once.
    std::thread waker([&] {
        usleep(100 * 1000);
        klov_line_wake(line);
    });
    EXPECT_EQ(klov_line_wait(line, 20000), 0);
    EXPECT_EQ(klov_line_error(line), KLOV_ERR_WOKEN);
    waker.join();
    // Taken back: the transport's wait again.
    ASSERT_EQ(klov_line_set_handle(line, -1), 1);
    EXPECT_EQ(klov_line_wait(line, 0), 0);
    EXPECT_EQ(io.waits, 1);
    klov_line_free(line);
}

}  // namespace

namespace {

using steady = std::chrono::steady_clock;

long ms_since(steady::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - since).count());
}

// Ends on a line paced at 9600 baud, where a packet of 250 payload bytes
// (258 bytes or more on the wire) needs about 270 ms.
struct SlowLine {
    SlowLine() : relay({}, 9600) {
        relay.start();
        master_port = ttyOpenPortEx(relay.device_a().c_str(), 9600, "8N1", TTY32_LINE_TIME);
        slave_port = ttyOpenPortEx(relay.device_b().c_str(), 9600, "8N1", TTY32_LINE_TIME);
        master = klov_line_new(master_port);
    }
    ~SlowLine() {
        klov_line_free(master);
        ttyClosePort(master_port);
        ttyClosePort(slave_port);
    }
    klov::line::virtual_line relay;
    std::int32_t master_port, slave_port;
    klov_line *master;
};

constexpr long kPacketLineMs = 258 * 10 * 1000 / 9600;

TEST(QueuedSends, TtyQueueReturnsBeforeTheBytesHaveLeftAndTellsWhen) {
    SlowLine line;
    ASSERT_GE(line.master_port, 0);
    std::vector<std::uint8_t> bytes(200, 0x55);
    std::int32_t left_us = -1;
    const auto began = steady::now();
    ASSERT_EQ(ttyQueueCommBlock(line.master_port, bytes.data(), 200, &left_us), 200);
    std::int32_t second_us = -1;
    ASSERT_EQ(ttyQueueCommBlock(line.master_port, bytes.data(), 100, &second_us), 100);
    const long took = ms_since(began);
    // 200 characters of 10 bits at 9600 baud: 208 ms; the next 100 follow
    // them, 104 ms more. Calls that waited for the line took those 312 ms at
    // least; the bound leaves the rest to a loaded machine.
    EXPECT_LT(took, 250) << "the call waited for the line";
    EXPECT_GT(left_us, 150000);
    EXPECT_LE(left_us, 208334);
    EXPECT_GT(second_us, left_us + 80000);
    EXPECT_LE(second_us, 312500);
    EXPECT_EQ(ttyQueueCommBlock(line.master_port, nullptr, 3, &left_us), -1);
    EXPECT_EQ(errno, EINVAL);
    // All of it arrives at the far end.
    std::int32_t got = 0;
    const auto reading = steady::now();
    while (got < 300 && ms_since(reading) < 3000) {
        if (ttyWaitInQue(line.slave_port, 50) > 0) {
            std::int32_t cell = 0;
            while (ttyReadCommByte(line.slave_port, &cell) == 1) ++got;
        }
    }
    EXPECT_EQ(got, 300);
}

TEST(QueuedSends, ASendReturnsAtOnceAndTheTimerCountsFromTheLastByte) {
    SlowLine line;
    ASSERT_NE(line.master, nullptr);
    std::vector<std::uint8_t> payload(250, 0x33);
    auto began = steady::now();
    ASSERT_EQ(klov_line_send_data(line.master, kAddress, 100, 1, payload.data(), 250), 1);
    // A send that waited for the line took its whole line time at least.
    EXPECT_LT(ms_since(began), kPacketLineMs * 9 / 10) << "the send waited for the line";
    // The deadline lies behind the packet's line time and the timeout; a
    // timer counted from the send would give 100 ms at most. The time this
    // test is held off the processor only shortens it.
    const std::int32_t deadline = klov_line_timeout(line.master);
    EXPECT_GT(deadline, 100 + kPacketLineMs / 4);
    EXPECT_LE(deadline, 101 + kPacketLineMs + 20);
    // A retransmission at the deadline does not wait for the line either.
    usleep(static_cast<useconds_t>(deadline + 5) * 1000);
    ASSERT_EQ(klov_line_timeout(line.master), 0);
    std::int32_t length = 0;
    began = steady::now();
    EXPECT_EQ(klov_line_get_response(line.master, nullptr, &length, 0), 0);
    EXPECT_LT(ms_since(began), kPacketLineMs * 9 / 10) << "the retransmission waited for the line";
    EXPECT_EQ(klov_line_get_retries(line.master, 0), 1);
    EXPECT_GT(klov_line_timeout(line.master), 100 + kPacketLineMs / 4);
}

TEST(QueuedSends, AnExchangeOnASlowLineIsAnsweredWithinItsBound) {
    // The exchange's own bound counts each transmission's line time: with a
    // timeout shorter than the packet's time on the line the answer to a
    // long packet still comes.
    SlowLine line;
    klov_line *slave = klov_line_new(line.slave_port);
    ASSERT_NE(slave, nullptr);
    klov_line_slave_initialize(slave, kAddress);
    std::atomic<bool> stop{false};
    std::thread serving([&] {
        std::uint8_t buffer[KLOV_RECEIVE_PAYLOAD_MAX];
        std::int32_t length = 0;
        while (!stop.load()) {
            if (ttyWaitInQue(line.slave_port, 20) < 0) return;
            while (klov_line_get_data(slave, buffer, &length, sizeof buffer) == 1) {
                klov_line_send_response(slave, buffer, 1);
            }
        }
    });
    std::vector<std::uint8_t> payload(250, 0x44);
    std::uint8_t answer[8];
    std::int32_t length = 0;
    EXPECT_EQ(klov_line_exchange(line.master, kAddress, payload.data(), 250, answer, &length, sizeof answer, 150, 0),
              1);
    EXPECT_EQ(length, 1);
    stop = true;
    serving.join();
    klov_line_free(slave);
}

}  // namespace

namespace {

// Polls a master's pending exchange to its end, waiting on the line.
std::int32_t finish(klov_line *line, std::uint8_t *answer, std::int32_t *length, std::int32_t size) {
    for (int i = 0; i < 400; ++i) {
        const std::int32_t r = klov_line_get_response(line, answer, length, size);
        if (r != 0) return r;
        klov_line_wait(line, 20);
    }
    return 0;
}

// Serves one packet on a slave line, waiting at most two seconds: what
// klov_line_packet_kind said of it.
std::int32_t serve_one(klov_line *slave, std::uint8_t answer_byte) {
    std::uint8_t buffer[KLOV_RECEIVE_PAYLOAD_MAX];
    std::int32_t length = 0;
    for (int i = 0; i < 100; ++i) {
        if (klov_line_get_data(slave, buffer, &length, sizeof buffer) == 1) {
            klov_line_send_response(slave, &answer_byte, 1);
            return KLOV_EVENT_NEW;
        }
        if (klov_line_packet_kind(slave) != 0) return klov_line_packet_kind(slave);
        klov_line_wait(slave, 20);
    }
    return 0;
}

TEST(Reattach, ALineMovedToNewPortsKeepsItsSequenceNumbersAndStoredAnswer) {
    auto first = std::make_unique<klov::line::virtual_line>();
    first->start();
    std::int32_t m_port = ttyOpenPort(first->device_a().c_str(), 115200);
    std::int32_t s_port = ttyOpenPort(first->device_b().c_str(), 115200);
    klov_line *master = klov_line_new(m_port);
    klov_line *slave = klov_line_new(s_port);
    ASSERT_NE(master, nullptr);
    ASSERT_NE(slave, nullptr);
    EXPECT_EQ(klov_line_port(master), m_port);
    klov_line_slave_initialize(slave, kAddress);
    std::uint8_t answer[8];
    std::int32_t length = 0;
    // Exchange 1, whole.
    const std::uint8_t one = 1;
    ASSERT_EQ(klov_line_send_data(master, kAddress, 300, 3, &one, 1), 1);
    ASSERT_EQ(serve_one(slave, 0x71), KLOV_EVENT_NEW);
    ASSERT_EQ(finish(master, answer, &length, sizeof answer), 1);
    EXPECT_EQ(answer[0], 0x71);
    // Exchange 2: the slave takes it and answers, but the answer is lost
    // with the line: both ends move to a new one.
    const std::uint8_t two = 2;
    ASSERT_EQ(klov_line_send_data(master, kAddress, 300, 3, &two, 1), 1);
    ASSERT_EQ(serve_one(slave, 0x72), KLOV_EVENT_NEW);
    auto second = std::make_unique<klov::line::virtual_line>();
    second->start();
    const std::int32_t m_new = ttyOpenPort(second->device_a().c_str(), 115200);
    const std::int32_t s_new = ttyOpenPort(second->device_b().c_str(), 115200);
    ttyClosePort(m_port);
    ttyClosePort(s_port);
    first.reset();
    ASSERT_EQ(klov_line_set_port(master, m_new), 1);
    ASSERT_EQ(klov_line_set_port(slave, s_new), 1);
    EXPECT_EQ(klov_line_port(master), m_new);
    EXPECT_EQ(klov_line_set_port(master, -1), 0);
    EXPECT_EQ(klov_line_error(master), KLOV_ERR_ARGUMENT);
    EXPECT_EQ(klov_line_port(master), m_new);
    // The pending exchange goes on on the new line: its retransmission is a
    // repeat to the slave, answered with the stored answer, not new data.
    std::thread master_side([&] { EXPECT_EQ(finish(master, answer, &length, sizeof answer), 1); });
    EXPECT_EQ(serve_one(slave, 0x99), KLOV_EVENT_REPEAT);
    master_side.join();
    EXPECT_EQ(answer[0], 0x72) << "the stored answer";
    // And the next exchange carries the next sequence number: new data.
    const std::uint8_t three = 3;
    ASSERT_EQ(klov_line_send_data(master, kAddress, 300, 3, &three, 1), 1);
    EXPECT_EQ(serve_one(slave, 0x73), KLOV_EVENT_NEW);
    EXPECT_EQ(finish(master, answer, &length, sizeof answer), 1);
    EXPECT_EQ(answer[0], 0x73);
    klov_line_free(master);
    klov_line_free(slave);
    ttyClosePort(m_new);
    ttyClosePort(s_new);
}

TEST(Reattach, ACustomLineMovesToATtyPortAndBack) {
    PipePort io;
    klov_line *line = klov_line_new_custom(&kPipeOps, &io);
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(klov_line_set_handle(line, io.ends[0]), 1);
    EXPECT_EQ(klov_line_port(line), -1);
    ASSERT_EQ(klov_line_set_port(line, 7), 1);
    EXPECT_EQ(klov_line_port(line), 7);
    EXPECT_EQ(klov_line_set_transport(line, &kPipeOps, &io), 1);
    EXPECT_EQ(klov_line_port(line), -1);
    EXPECT_EQ(klov_line_handle(line), -1) << "the handle belonged to the old transport";
    klov_port_ops partial = kPipeOps;
    partial.wait = nullptr;
    EXPECT_EQ(klov_line_set_transport(line, &partial, &io), 0);
    EXPECT_EQ(klov_line_port(nullptr), -1);
    EXPECT_EQ(klov_line_set_port(nullptr, 1), 0);
    klov_line_free(line);
}

}  // namespace

namespace {

// Raises the soft limit of descriptors to at least `wanted`; false when the
// hard limit does not allow it.
bool allow_descriptors(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(ManyLines, OneThreadPollsAThousandAndTwentyFourLines) {
    constexpr int kLines = 1024;
    // Three descriptors a line (the pair's two, the port's own), and room.
    if (!allow_descriptors(3 * kLines + 256)) GTEST_SKIP() << "the hard limit of descriptors is too low";
    std::vector<klov::line::pty_pair> ptys(kLines);
    std::vector<std::int32_t> ports;
    std::vector<klov_line *> lines;
    for (int i = 0; i < kLines; ++i) {
        const std::int32_t port = ttyOpenPort(ptys[static_cast<std::size_t>(i)].device().c_str(), 115200);
        ASSERT_GE(port, 0) << "line " << i << ": errno " << errno;
        ports.push_back(port);
        lines.push_back(klov_line_new(port));
        ASSERT_NE(lines.back(), nullptr);
    }
    // Every master sends its packet without waiting for the line.
    for (int i = 0; i < kLines; ++i) {
        const std::uint8_t payload[2] = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        ASSERT_EQ(klov_line_send_data(lines[static_cast<std::size_t>(i)], 1, 5000, 0, payload, 2), 1);
    }
    // The far end of each line takes the packet and answers with the line's
    // number, as the slave at address 1 answers sequence number 1.
    for (int i = 0; i < kLines; ++i) {
        const int fd = ptys[static_cast<std::size_t>(i)].controller();
        std::uint8_t got[64];
        ssize_t total = 0;
        for (int tries = 0; tries < 100 && total < 8; ++tries) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 50) > 0) {
                const ssize_t n = read(fd, got, sizeof got);
                if (n > 0) total += n;
            }
        }
        ASSERT_GE(total, 8) << "line " << i;
        const std::uint8_t number[2] = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        std::uint8_t answer[KLOV_PACKET_MAX];
        const std::int32_t n = klov_make_packet(1, TYPE_RESPONSE, 1, number, 2, answer, KLOV_PACKET_MAX);
        ASSERT_EQ(write(fd, answer, static_cast<std::size_t>(n)), n);
    }
    // One poll() over all the handles (far above what an fd_set holds).
    std::vector<bool> answered(kLines, false);
    int left = kLines;
    std::vector<pollfd> entries(kLines);
    for (int turns = 0; left > 0 && turns < 1000; ++turns) {
        int wait = -1;
        for (int i = 0; i < kLines; ++i) {
            klov_line *line = lines[static_cast<std::size_t>(i)];
            const std::int32_t t = answered[static_cast<std::size_t>(i)] ? -1 : klov_line_timeout(line);
            entries[static_cast<std::size_t>(i)] = {
                answered[static_cast<std::size_t>(i)] ? -1 : static_cast<int>(klov_line_handle(line)), POLLIN, 0};
            if (t >= 0 && (wait < 0 || t < wait)) wait = t;
        }
        ASSERT_GE(poll(entries.data(), kLines, wait), 0);
        for (int i = 0; i < kLines; ++i) {
            if (answered[static_cast<std::size_t>(i)] || entries[static_cast<std::size_t>(i)].revents == 0) continue;
            std::uint8_t answer[4];
            std::int32_t length = 0;
            const std::int32_t r =
                klov_line_get_response(lines[static_cast<std::size_t>(i)], answer, &length, sizeof answer);
            ASSERT_GE(r, 0) << "line " << i << ": "
                            << klov_error_text(klov_line_error(lines[static_cast<std::size_t>(i)]));
            if (r == 1) {
                EXPECT_EQ(length, 2);
                EXPECT_EQ(answer[0] * 256 + answer[1], i) << "an answer on the wrong line";
                answered[static_cast<std::size_t>(i)] = true;
                --left;
            }
        }
    }
    EXPECT_EQ(left, 0);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        klov_line_free(lines[i]);
        EXPECT_EQ(ttyClosePort(ports[i]), 0);
    }
}

}  // namespace
