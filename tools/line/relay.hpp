// A relay between pseudo-terminals that stands in for a serial line: a
// program opens each port's device like a serial port (for example with
// ttyOpenPort), and what it writes reaches the other ports as the line's
// topology says, optionally at the pace of a baud rate and with faults.
//
//     program A <-> port 0 [pty] <-- relay --> [pty] port 1 <-> program B
//
// Topologies:
//   pair  two ports, each direction on its own wires (full duplex): what
//         port 0 writes reaches port 1 and the other way round.
//   bus   N ports on one shared medium (a two-wire RS-485 bus): what one
//         port writes reaches every other port, and with `echo` the writer
//         too. On a paced bus, bytes of two writers that are on the medium
//         at the same time collide: every receiver gets each of them as the
//         AND of the bytes they overlap (an idle-high line where either
//         driver's 0 bit wins), counted as `collided`. An unpaced bus takes
//         no time per byte, so nothing collides there.
//
// Both sides of every terminal are raw, so the kernel's line discipline
// neither echoes nor translates any byte. The relay holds a descriptor of
// each device open for its whole life, so the line stays up while no program
// has a device open: bytes sent towards it wait in that terminal's input
// queue (a program that discards its input on open, as tty32 does, starts
// clean), and a program that closes a device or dies does not take the line
// down.
//
// Pacing (`baud` > 0): each port has a transmitter like a UART's. It takes
// the bytes a program writes into a transmit buffer of TRANSMIT_BUFFER bytes
// (the rest waits in the kernel, and a writer of more blocks as on a UART)
// and puts them on the line one character time apart: each byte is handed on
// no earlier than one character time (start bit, data bits, parity, stop
// bits: see character_bits) after the previous one from the same port, and
// the first of a burst one character time after it was written, never
// earlier (wait_for_work says how the relay wakes for it). When the
// writer discards its output (tcflush with TCOFLUSH or TCIOFLUSH) the bytes
// still in the transmit buffer are discarded, as a UART driver does; a
// pseudo-terminal tells the relay of the flush through its packet mode.
// Unpaced, bytes are handed on as fast as the terminals move them.
//
// Faults, per byte and per writing port: a byte is dropped with probability
// `drop`; otherwise one of its eight bits, chosen at random, is flipped with
// probability `corrupt`. Each port draws from its own std::mt19937_64 seeded
// from `seed`, so the faults that hit the n-th byte a port writes depend only
// on the seed, the probabilities and n: a run can be repeated. With
// `delay_ms` each byte is handed on that much later; order is kept.
// Packet faults name a packet by its number among the packets a port writes
// (1 for the first). The writer's bytes are framed as a receiver frames them
// (the wire reader's framer): a packet runs from a DLE STX to its DLE ETX,
// or to the body byte at which a receiver drops it as overlong, or to the
// next DLE STX. `drop` loses every byte of it; `damage` flips one bit of its
// first body byte that is not a DLE (bit 0, or bit 1 where bit 0 would make
// it a DLE), so that the framing stays and the check bytes refuse it. Both
// are counted, per packet and per byte (a damaged byte counts as corrupted). To know whether a DLE opens a packet
// the relay needs the byte after it: while packet faults are set, a DLE that
// ends what the writer has written so far waits for its next byte, at most
// faults.dle_hold_us plus two character times, before it goes on alone.
//
// Unpaced, a port holds back up to MAX_PENDING bytes beside what the kernel
// holds when the far end takes nothing for a long time; further bytes are
// discarded and counted as `overflowed`, as a receiver that does not keep up
// loses bytes on a real line. A bus port whose terminal's input queue is full
// loses what it cannot take the same way, without holding up the others.
//
// The concerns live in their own files: the medium (pair or bus, and
// collisions) in medium.hpp, the transmitter (pacing and flush) and the
// pacer in transmitter.hpp, the fault stage (byte and packet faults on the
// wire reader's framer) in fault_stage.hpp; instruments for tests and
// benchmarks (lateness, thread CPU) in instruments.hpp, outside the byte
// path. This file holds the loop that joins them.
//
// Threads: run() is the relay loop of one thread. start()/stop() run it on a
// background thread of the object. counts() may be called from any thread.
// The tap is called on the relay's thread.
#pragma once

#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fault_stage.hpp"
#include "instruments.hpp"
#include "links.hpp"
#include "medium.hpp"
#include "pty.hpp"
#include "transmitter.hpp"

namespace klov::line {

struct relay_settings {
    topology shape = topology::pair;
    std::size_t ports = 2;  // a pair has exactly 2
    bool echo = false;      // a bus only: the writer hears its own bytes
    std::int64_t baud = 0;  // 0: unpaced
    int character_bits = 10;
    struct faults faults;
};

// Bits one character takes on the wire for a mode such as "8N1", "8e1",
// "7O2": a start bit, the data bits, a parity bit unless N, the stop bits.
// -1 for a mode that is not data bits 5-8, parity N/E/O/M/S in either case,
// stop bits 1/2.
int character_bits(const std::string &mode);

// What happened to the bytes that one port wrote.
struct port_counts {
    std::uint64_t taken = 0;            // bytes read from the writer
    std::uint64_t relayed = 0;          // bytes handed on, corrupted and collided ones included
    std::uint64_t dropped = 0;          // bytes lost by byte or packet faults
    std::uint64_t corrupted = 0;        // bytes handed on with one bit flipped, by a byte or a packet fault
    std::uint64_t overflowed = 0;       // bytes discarded because a receiver took nothing
    std::uint64_t flushed = 0;          // bytes discarded by the writer's output flush
    std::uint64_t collided = 0;         // bytes garbled by another port's byte on a bus
    std::uint64_t packets = 0;          // packets (DLE STX) the port wrote
    std::uint64_t packets_dropped = 0;  // packets a packet fault dropped (their bytes are in `dropped`)
    std::uint64_t packets_damaged = 0;  // packets a packet fault damaged (their byte is in `corrupted`)
};

// One run of bytes as the relay handed it on: from which port, when, and
// the bytes after the faults (on a bus, after collisions), which are what
// every receiver got. A run with `lost` set holds the bytes that byte or
// packet faults dropped instead, at the time they were taken from the
// writer; no receiver got them.
struct tap_run {
    std::size_t source;
    std::chrono::steady_clock::time_point time;
    std::span<const std::uint8_t> bytes;
    bool lost = false;
};

class relay {
public:
    // Most bytes an unpaced port holds back beyond the kernel's own buffers.
    static constexpr std::size_t MAX_PENDING = std::size_t{1} << 20;
    // A paced port's transmit buffer, the size of a UART driver's.
    static constexpr std::size_t TRANSMIT_BUFFER = 4096;
    static constexpr std::size_t MAX_PORTS = 64;
    // Free room in a paced port's transmit buffer at which it reads more.
    static constexpr std::size_t WAKEUP_ROOM = 256;

    // Opens the pseudo-terminals. Throws std::system_error when the system
    // refuses, std::invalid_argument for settings that make no line (a
    // probability outside [0, 1], a pair of other than 2 ports, a bus of
    // fewer than 2 or more than MAX_PORTS, a negative rate, a packet fault
    // of a port that does not exist or of packet number 0).
    explicit relay(const relay_settings &settings);
    ~relay();

    relay(const relay &) = delete;
    relay &operator=(const relay &) = delete;

    std::size_t port_count() const { return ports_.size(); }
    // The device path (such as "/dev/pts/7") of a port.
    const std::string &device(std::size_t port) const { return ports_[port]->pty.device(); }
    const relay_settings &settings() const { return settings_; }

    // Relays until `stop` is true or stop() is called. Waits in the kernel;
    // it looks at `stop` at least every 50 ms and at once after wake() or a
    // signal that interrupts the wait.
    void run(const std::atomic<bool> &stop);

    // Runs the relay on a background thread until stop(). Calling start()
    // while it runs does nothing.
    void start();
    // Ends the background relay and waits for it; also ends a run() loop in
    // another thread. Safe to call when nothing runs.
    void stop();

    // Makes a waiting run() look at its stop flag now. Only write() to a pipe:
    // safe in a signal handler.
    void wake() noexcept;

    // Links the ports' devices as PREFIX-SUFFIX, one suffix per port, owned
    // through PREFIX.lock, which publishes the line's pace (line_links::make
    // says how).
    void link(const std::string &prefix, const std::vector<std::string> &suffixes);
    // Removes the links that link() created (line_links::remove); the
    // destructor does it too.
    void unlink_links() noexcept;
    const std::string &link_path(std::size_t port) const { return links_.path(port); }

    port_counts counts(std::size_t port) const;
    // Sees every write that hands bytes on, on a paced line (a
    // lateness_histogram, say). Set it before start() or run(); null removes it.
    void set_delivery_observer(delivery_observer *observer) { observer_ = observer; }
    // The background relay thread of start(), for instruments
    // (thread_cpu_ns); not joinable when none runs.
    std::thread &background_thread() { return thread_; }

    // Sees every run of bytes as it is handed on. Set it before start() or
    // run(), not while the relay runs; an empty function removes it.
    using tap = std::function<void(const tap_run &)>;
    void set_tap(tap observer) { tap_ = std::move(observer); }

    // A program that dies while holding a device through tty32 leaves the
    // terminal in exclusive mode (TIOCEXCL) because the relay keeps the
    // terminal alive; an unprivileged program could not open it again.
    // This clears that mode on every device.
    void clear_exclusive() noexcept;

private:
    struct atomic_counts {
        std::atomic<std::uint64_t> taken{0};
        std::atomic<std::uint64_t> relayed{0};
        std::atomic<std::uint64_t> dropped{0};
        std::atomic<std::uint64_t> corrupted{0};
        std::atomic<std::uint64_t> overflowed{0};
        std::atomic<std::uint64_t> flushed{0};
        std::atomic<std::uint64_t> collided{0};
        std::atomic<std::uint64_t> packets{0};
        std::atomic<std::uint64_t> packets_dropped{0};
        std::atomic<std::uint64_t> packets_damaged{0};
    };

    struct port {
        port(const faults &f, std::size_t source, std::int64_t character_ns, std::int64_t delay_ns,
             std::int64_t dle_hold_ns)
            : stage(f, source), tx(character_ns, delay_ns, dle_hold_ns) {}
        pty_pair pty;
        fault_stage stage;
        transmitter tx;
        bool blocked = false;  // a pair: the far side took less than was due
        atomic_counts counts;
    };

    void take_from(std::size_t source, std::int64_t now_ns);
    void hand_on(std::size_t source, std::int64_t now_ns);
    bool wants_input(std::size_t source) const;
    // Whether bytes go out at the line's rate (baud > 0).
    bool paced() const { return character_ns_ != 0; }
    void close_wake() noexcept;
    // Waits in the kernel for input or until next_due (negative: none).
    void wait_for_work(std::vector<pollfd> &fds, std::int64_t now, std::int64_t next_due);

    relay_settings settings_;
    std::int64_t character_ns_ = 0;
    medium medium_;
    pacer pacer_;
    std::vector<std::unique_ptr<port>> ports_;
    // The transmitters and controlling sides in port order, for the medium.
    std::vector<const transmitter *> transmitters_;
    std::vector<int> controllers_;
    tap tap_;
    delivery_observer *observer_ = nullptr;
    int wake_read_ = -1;
    int wake_write_ = -1;
    line_links links_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// The two-port line: port a (0) and port b (1).
enum class direction { a_to_b = 0, b_to_a = 1 };

class virtual_line : public relay {
public:
    explicit virtual_line(const struct faults &f = {}, std::int64_t baud = 0, int bits = 10);

    const std::string &device_a() const { return device(0); }
    const std::string &device_b() const { return device(1); }
    // PREFIX-a and PREFIX-b.
    void link(const std::string &prefix) { relay::link(prefix, {"a", "b"}); }
    const std::string &link_a() const { return link_path(0); }
    const std::string &link_b() const { return link_path(1); }
    using relay::counts;
    port_counts counts(direction d) const { return relay::counts(static_cast<std::size_t>(d)); }
};

}  // namespace klov::line
