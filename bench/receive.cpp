// System calls per 262-byte packet received through the library's port
// polling (klov_get_data over tty32) on a pseudo-terminal, beside a reader
// without a user-space buffer that asks FIONREAD and reads one byte for each
// byte, in the same run.
#include <klov32.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <tty32.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "counting.h"
#include "pty.hpp"
#include "report.hpp"

namespace {

using klov::bench::fail;

constexpr std::int32_t kAddress = 1;
constexpr std::int32_t kPacketBytes = 262;
constexpr std::int32_t kWaitMs = 1000;
constexpr std::uint8_t kDle = 0x10;
constexpr std::uint8_t kEtx = 0x03;

// Counts per kind of call, taken around a stretch of code.
struct Tally {
    std::array<unsigned long, KLOV_BENCH_CALL_KINDS> calls{};

    unsigned long total() const {
        unsigned long sum = 0;
        for (unsigned long c : calls) {
            sum += c;
        }
        return sum;
    }
};

template <typename Fn>
auto counted(Tally &tally, Fn &&fn) {
    klov_bench_reset_counts();
    klov_bench_count_syscalls(1);
    auto result = fn();
    klov_bench_count_syscalls(0);
    for (int kind = 0; kind < KLOV_BENCH_CALL_KINDS; ++kind) {
        tally.calls[static_cast<std::size_t>(kind)] += klov_bench_syscalls(static_cast<klov_bench_call>(kind));
    }
    return result;
}

struct Packet {
    std::array<std::uint8_t, 512> bytes{};
    std::int32_t length = 0;
};

// TYPE_DATA packets of 262 bytes for sequence numbers 1 to 15: a 253-byte
// payload (the largest the decoder delivers) with one DLE in it. The first
// payload byte is varied until no check byte is a DLE.
std::vector<Packet> make_packets() {
    std::vector<Packet> packets;
    for (std::int32_t sequence = 1; sequence <= 15; ++sequence) {
        std::array<std::uint8_t, 253> payload{};
        for (std::size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<std::uint8_t>(0x20 + i % 0x5F);
        }
        payload[100] = kDle;
        Packet packet;
        for (std::uint8_t first = 0x20; packet.length != kPacketBytes; ++first) {
            payload[0] = first;
            packet.length = klov_make_packet(kAddress, TYPE_DATA, sequence, payload.data(),
                                             static_cast<std::int32_t>(payload.size()), packet.bytes.data(), 512);
        }
        packets.push_back(packet);
    }
    return packets;
}

// Waits until the terminal holds at least count received bytes, through a
// descriptor of its own, outside any counted stretch.
void wait_queued(int fd, int count) {
    for (;;) {
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) != 0) {
            fail("ioctl");
        }
        if (waiting >= count) {
            return;
        }
        usleep(20);
    }
}

struct Result {
    Tally polls;  // inside the receiving calls
    Tally waits;  // inside the waits between them
    long packets = 0;
    long poll_calls = 0;  // receiving calls made
};

// The library: klov_get_data over a tty32 port. With whole_packet, each
// packet is entirely queued before the first poll; otherwise the slave waits
// with ttyWaitInQue and polls as bytes arrive.
Result receive_with_library(const std::vector<Packet> &packets, int count, bool whole_packet) {
    const klov::line::pty_pair pty;
    const int observer = klov::line::open_raw(pty.device());
    const std::int32_t port = ttyOpenPort(pty.device().c_str(), 115200);
    if (port < 0) {
        fail("ttyOpenPort");
    }
    klov_slave_initialize(port, kAddress);
    std::array<std::uint8_t, 512> buffer{};
    Result result;
    for (int i = 0; i < count; ++i) {
        const Packet &packet = packets[static_cast<std::size_t>(i) % packets.size()];
        klov::line::write_all(pty.controller(),
                              std::span(packet.bytes.data(), static_cast<std::size_t>(packet.length)));
        if (whole_packet) {
            wait_queued(observer, packet.length);
        }
        std::int32_t length = 0;
        for (;;) {
            if (!whole_packet) {
                counted(result.waits, [&] { return ttyWaitInQue(port, kWaitMs); });
            }
            ++result.poll_calls;
            const std::int32_t got =
                counted(result.polls, [&] { return klov_get_data(port, buffer.data(), &length, 512); });
            if (got == 1) {
                break;
            }
        }
        if (length != 253) {
            std::fprintf(stderr, "received a payload of %d bytes\n", static_cast<int>(length));
            std::exit(1);
        }
        ++result.packets;
    }
    ttyClosePort(port);
    close(observer);
    return result;
}

// The reference: no user-space buffer, one FIONREAD and one read per byte,
// ending at the DLE ETX that closes the packet.
Result receive_unbuffered(const std::vector<Packet> &packets, int count, bool whole_packet) {
    const klov::line::pty_pair pty;
    const int fd = klov::line::open_raw(pty.device());
    Result result;
    for (int i = 0; i < count; ++i) {
        const Packet &packet = packets[static_cast<std::size_t>(i) % packets.size()];
        klov::line::write_all(pty.controller(),
                              std::span(packet.bytes.data(), static_cast<std::size_t>(packet.length)));
        if (whole_packet) {
            wait_queued(fd, packet.length);
        }
        bool escape = false;
        bool complete = false;
        int taken = 0;
        while (!complete) {
            if (!whole_packet) {
                counted(result.waits, [&] {
                    pollfd entry{fd, POLLIN, 0};
                    return poll(&entry, 1, kWaitMs);
                });
            }
            ++result.poll_calls;
            counted(result.polls, [&] {
                for (;;) {
                    int waiting = 0;
                    if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0) {
                        return 0;
                    }
                    std::uint8_t byte = 0;
                    if (read(fd, &byte, 1) != 1) {
                        return 0;
                    }
                    ++taken;
                    if (escape) {
                        escape = false;
                        if (byte == kEtx) {
                            complete = true;
                            return 1;
                        }
                    } else if (byte == kDle) {
                        escape = true;
                    }
                }
            });
        }
        if (taken != packet.length) {
            std::fprintf(stderr, "the unbuffered reader took %d bytes\n", taken);
            std::exit(1);
        }
        ++result.packets;
    }
    close(fd);
    return result;
}

double per_packet(const Tally &tally, const Result &result) {
    return static_cast<double>(tally.total()) / static_cast<double>(result.packets);
}

std::string breakdown(const Tally &tally, const Result &result) {
    static const char *const names[] = {"read", "write", "ioctl", "poll/sleep", "file"};
    std::string text;
    for (int kind = 0; kind < KLOV_BENCH_CALL_KINDS; ++kind) {
        const unsigned long n = tally.calls[static_cast<std::size_t>(kind)];
        if (n == 0) {
            continue;
        }
        if (!text.empty()) {
            text += " + ";
        }
        text +=
            klov::bench::format("%.2f ", static_cast<double>(n) / static_cast<double>(result.packets)) + names[kind];
    }
    return text.empty() ? "none" : text;
}

}  // namespace

int main(int argc, char **argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const int count = smoke ? 20 : 3000;
    const std::vector<Packet> packets = make_packets();

    for (const bool whole : {true, false}) {
        const Result ours = receive_with_library(packets, count, whole);
        const Result ref = receive_unbuffered(packets, count, whole);
        const double ours_calls = per_packet(ours.polls, ours);
        const double ref_calls = per_packet(ref.polls, ref);
        const std::string how = whole ? "packet already queued, one poll" : "polled as it arrives";
        klov::bench::print_row("System calls per received 262-byte packet (klov_get_data over tty32), " + how,
                               klov::bench::format("%.2f", ours_calls),
                               "unbuffered FIONREAD + 1-byte read: " + klov::bench::format("%.2f", ref_calls),
                               klov::bench::format("%.4f", ours_calls / ref_calls));
        std::printf("- Receive path, %s: klov_get_data made %s per packet", how.c_str(),
                    breakdown(ours.polls, ours).c_str());
        if (!whole) {
            std::printf(" (%.2f calls to klov_get_data); the waits between polls added %s for the library and %s "
                        "for the unbuffered reader",
                        static_cast<double>(ours.poll_calls) / static_cast<double>(ours.packets),
                        breakdown(ours.waits, ours).c_str(), breakdown(ref.waits, ref).c_str());
        }
        std::printf("; target <= 4 per packet: %s.\n", ours_calls <= 4.0 ? "met" : "missed");
    }
    return 0;
}
