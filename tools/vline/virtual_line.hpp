// A virtual serial line: two pseudo-terminals whose devices a program opens
// like serial ports (for example with ttyOpenPort), joined by a relay that
// carries every byte written at one device to the other, optionally with
// faults injected per byte.
//
//     program A  <->  device_a()  [pty a]  <-- relay -->  [pty b]  device_b()  <->  program B
//
// Both terminals are put into raw mode on both sides, so the kernel's line
// discipline neither echoes nor translates any byte.
//
// The line stays up while nobody has the devices open. VirtualLine keeps a
// descriptor of each device open itself for its whole life: without it the
// controlling side of a pseudo-terminal reports a hangup until a program
// opens the device, and bytes sent towards it would be lost or the relay
// would wake in a loop. Bytes relayed towards a device that no program has
// open yet wait in that terminal's input queue (a program that discards its
// input on open, as tty32 does, starts clean). Closing a device, or a
// program that dies, does not take the line down; another program can open
// the device afterwards.
//
// Faults, per byte and per direction: the byte is dropped with probability
// `drop`; otherwise one of its eight bits, chosen at random, is flipped with
// probability `corrupt`. Each direction draws from its own std::mt19937_64
// seeded from `seed`, so the faults that hit the n-th byte of a direction
// depend only on the seed, the probabilities and n: a run can be repeated.
// With `delay_ms`, each byte is handed on no earlier than delay_ms after it
// was taken from its source; order is kept.
//
// When the far end takes nothing for a long time, a direction buffers up to
// kMaxPending bytes besides what the kernel holds; further bytes are
// discarded and counted as `overflowed`, as a receiver that does not keep
// up loses bytes on a real line.
//
// Threads: run() is the relay loop of one thread. start()/stop() run it on a
// background thread of the object. counts() may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>

namespace klov::vline {

struct Faults {
    double drop = 0;      // probability that a byte is lost
    double corrupt = 0;   // probability that one random bit of a byte is flipped
    unsigned delay_ms = 0;  // how long each byte is held back
    std::uint64_t seed = 1;
};

struct DirectionCounts {
    std::uint64_t relayed = 0;     // bytes handed to the far end, corrupted ones included
    std::uint64_t dropped = 0;     // bytes lost by fault injection
    std::uint64_t corrupted = 0;   // bytes handed on with one bit flipped
    std::uint64_t overflowed = 0;  // bytes discarded because the far end took nothing
};

enum class Direction { a_to_b = 0, b_to_a = 1 };

class VirtualLine {
public:
    // Most bytes one direction holds back beyond the kernel's own buffers.
    static constexpr std::size_t kMaxPending = std::size_t{1} << 20;

    // Opens both pseudo-terminals. Throws std::system_error when the system
    // refuses, std::invalid_argument for a probability outside [0, 1].
    explicit VirtualLine(const Faults &faults = {});
    ~VirtualLine();

    VirtualLine(const VirtualLine &) = delete;
    VirtualLine &operator=(const VirtualLine &) = delete;

    // The device paths (such as "/dev/pts/7") that programs open.
    const std::string &device_a() const { return sides_[0].device; }
    const std::string &device_b() const { return sides_[1].device; }

    // Relays until `stop` is true or stop() is called. Waits in poll(); it
    // looks at `stop` at least every 50 ms and at once after wake() or a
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

    // Creates the symbolic links PREFIX-a and PREFIX-b to the two devices. An
    // existing symbolic link of that name is replaced; any other file there
    // is an error (std::system_error).
    void link(const std::string &prefix);
    // Removes the links that link() created; the destructor does it too.
    void unlink_links() noexcept;
    const std::string &link_a() const { return sides_[0].link; }
    const std::string &link_b() const { return sides_[1].link; }

    DirectionCounts counts(Direction direction) const;

    // Sees every run of bytes as it is handed to the far end, after the
    // faults, on the relay's thread. Set it before start() or run(), not while
    // the relay runs; an empty function removes it.
    using Tap = std::function<void(Direction, std::span<const std::uint8_t>)>;
    void set_tap(Tap tap) { tap_ = std::move(tap); }

    // A program that dies while holding a device through tty32 leaves the
    // terminal in exclusive mode (TIOCEXCL) because the line keeps the
    // terminal alive; an unprivileged program could not open it again.
    // This clears that mode on both devices.
    void clear_exclusive() noexcept;

private:
    struct Side {
        int controller = -1;  // the pseudo-terminal's controlling side, read and written by the relay
        int device_fd = -1;   // held open so that the line stays up
        std::string device;
        std::string link;
    };
    struct AtomicCounts {
        std::atomic<std::uint64_t> relayed{0};
        std::atomic<std::uint64_t> dropped{0};
        std::atomic<std::uint64_t> corrupted{0};
        std::atomic<std::uint64_t> overflowed{0};
    };

    // A byte taken from its source, with the time it may be handed on.
    struct Held {
        std::int64_t due_ms;
        std::uint8_t byte;
    };

    void close_all() noexcept;
    void take_from(std::size_t source, std::int64_t now_ms);
    bool hand_on(std::size_t source, std::int64_t now_ms);

    Faults faults_;
    std::array<Side, 2> sides_;
    std::array<AtomicCounts, 2> counts_;
    // Indexed by the direction's source side: 0 is a to b, 1 is b to a. They
    // belong to the thread in run().
    std::array<std::mt19937_64, 2> generators_;
    std::array<std::deque<Held>, 2> pending_;
    Tap tap_;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace klov::vline
