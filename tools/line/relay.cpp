#include "relay.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "line_mode.h"

namespace klov::line {

namespace {

using codec::DLE;

// Longest wait of one poll in run(), so that a stop flag set without wake()
// is still seen.
constexpr std::int64_t STOP_CHECK_NS = 50'000'000;

// Bytes moved by one read() or write() of the relay.
constexpr std::size_t CHUNK = 4096;

std::int64_t now_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point time_of(std::int64_t ns) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

bool valid_probability(double p) { return p >= 0.0 && p <= 1.0; }

void close_fd(int &fd) noexcept {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

std::int64_t character_time_ns(const relay_settings &settings) {
    if (settings.baud <= 0 || settings.character_bits < 1) return 0;
    return std::llround(1e9 * settings.character_bits / static_cast<double>(settings.baud));
}

}  // namespace

int character_bits(const std::string &mode) {
    tty32::line_mode parsed;
    return tty32::parse_line_mode(mode, parsed) ? tty32::character_bits(parsed) : -1;
}

relay::relay(const relay_settings &settings)
    : settings_(settings),
      character_ns_(character_time_ns(settings)),
      medium_(settings.shape, settings.echo, character_ns_) {
    const faults &f = settings_.faults;
    if (!valid_probability(f.drop) || !valid_probability(f.corrupt)) {
        throw std::invalid_argument("fault probabilities must lie between 0 and 1");
    }
    if (settings.shape == topology::pair && settings.ports != 2) {
        throw std::invalid_argument("a two-port line has two ports");
    }
    if (settings.ports < 2 || settings.ports > MAX_PORTS) {
        throw std::invalid_argument("a bus has 2 to " + std::to_string(MAX_PORTS) + " ports");
    }
    if (settings.baud < 0 || settings.character_bits < 1) {
        throw std::invalid_argument("the rate and the bits per character must be positive");
    }
    for (const packet_fault &p : f.packets) {
        if (p.source >= settings.ports || p.number == 0) {
            throw std::invalid_argument("a packet fault names a port of the line and a packet from 1 on");
        }
    }
    int wake_pipe[2] = {-1, -1};
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    wake_read_ = wake_pipe[0];
    wake_write_ = wake_pipe[1];
    // To know whether a DLE opens a packet, a packet fault needs the byte
    // after it: a DLE that ends what the writer has written so far waits for
    // its next byte a while before it goes on alone.
    const std::int64_t dle_hold =
        f.packets.empty() ? 0 : static_cast<std::int64_t>(f.dle_hold_us) * 1000 + 2 * character_ns_;
    const std::int64_t delay = static_cast<std::int64_t>(f.delay_ms) * 1'000'000;
    try {
        for (std::size_t source = 0; source < settings.ports; ++source) {
            auto p = std::make_unique<port>(f, source, character_ns_, delay, dle_hold);
            // Packet mode: a read of the controlling side says when the
            // program flushed its output, so the transmit buffer can follow.
            // Unpaced there is no transmit buffer to follow, and packet mode
            // would only make every flush of the program wake the relay.
            int on = 1;
            if (paced() && ioctl(p->pty.controller(), TIOCPKT, &on) != 0) {
                throw std::system_error(errno, std::generic_category(), "TIOCPKT");
            }
            transmitters_.push_back(&p->tx);
            controllers_.push_back(p->pty.controller());
            ports_.push_back(std::move(p));
        }
    } catch (...) {
        ports_.clear();
        close_wake();
        throw;
    }
}

relay::~relay() {
    stop();
    unlink_links();
    close_wake();
}

void relay::close_wake() noexcept {
    close_fd(wake_read_);
    close_fd(wake_write_);
}

// A paced port takes more from its writer once WAKEUP_ROOM bytes of its
// transmit buffer are free, as a serial driver wakes its writer, rather
// than a byte at a time as each goes on the wire.
bool relay::wants_input(std::size_t source) const {
    return character_ns_ == 0 || ports_[source]->tx.size() + WAKEUP_ROOM <= TRANSMIT_BUFFER;
}

// Reads what the port's writer wrote and puts it through the fault stage
// into the transmitter.
void relay::take_from(std::size_t source, std::int64_t now) {
    port &p = *ports_[source];
    // Paced, one byte more than the data for the packet-mode status byte in
    // front.
    const ssize_t first = paced() ? 1 : 0;
    std::size_t room = CHUNK;
    if (paced()) room = std::min(room, TRANSMIT_BUFFER - std::min(TRANSMIT_BUFFER, p.tx.size()));
    std::array<std::uint8_t, CHUNK + 1> chunk{};
    ssize_t got = 0;
    do {
        got = read(p.pty.controller(), chunk.data(), std::max<std::size_t>(room, 1) + static_cast<std::size_t>(first));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return;
    if (paced() && chunk[0] != TIOCPKT_DATA) {
        // A status read carries no data: the writer discarded its output,
        // and what is still in its transmit buffer goes, as a UART driver
        // discards it.
        if ((chunk[0] & TIOCPKT_FLUSHWRITE) != 0) {
            p.counts.flushed.fetch_add(p.tx.flush(now_ns()), std::memory_order_relaxed);
        }
        return;
    }
    p.counts.taken.fetch_add(static_cast<std::uint64_t>(got - first), std::memory_order_relaxed);
    // The bytes this read loses to faults, for the tap; one more than the
    // data for a DLE held from an earlier read.
    std::array<std::uint8_t, CHUNK + 1> lost{};
    std::size_t lost_count = 0;
    for (ssize_t i = first; i < got; ++i) {
        const std::uint8_t written = chunk[static_cast<std::size_t>(i)];
        const byte_verdict v = p.stage.take(written, p.tx.dle_held());
        if (v.retract_dle) {
            // The DLE held in front of a dropped packet's STX goes with it.
            p.tx.retract_dle();
            p.counts.dropped.fetch_add(1, std::memory_order_relaxed);
            lost[lost_count++] = DLE;
        } else {
            p.tx.next_byte_came();
        }
        if (v.packet_started) p.counts.packets.fetch_add(1, std::memory_order_relaxed);
        if (v.packet_dropped) p.counts.packets_dropped.fetch_add(1, std::memory_order_relaxed);
        if (v.damaged) {
            p.counts.corrupted.fetch_add(1, std::memory_order_relaxed);
            p.counts.packets_damaged.fetch_add(1, std::memory_order_relaxed);
        }
        if (!v.kept) {
            p.counts.dropped.fetch_add(1, std::memory_order_relaxed);
            lost[lost_count++] = written;
            continue;
        }
        if (!paced() && p.tx.size() >= MAX_PENDING) {
            p.counts.overflowed.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        std::uint8_t byte = v.byte;
        if (v.flip != 0) {
            byte = static_cast<std::uint8_t>(byte ^ v.flip);
            p.counts.corrupted.fetch_add(1, std::memory_order_relaxed);
        }
        p.tx.hold(byte, now, v.escape_pending);
    }
    if (lost_count != 0 && tap_) {
        tap_(tap_run{source, time_of(now), std::span<const std::uint8_t>(lost.data(), lost_count), true});
    }
}

// Hands on the bytes that are due, through the medium. On a pair, a far
// side that takes less than was due keeps the rest for later (the port is
// `blocked`); on a bus every receiver gets what it can take and loses the
// rest.
void relay::hand_on(std::size_t source, std::int64_t now) {
    port &p = *ports_[source];
    p.blocked = false;
    while (p.tx.size() != 0 && p.tx.pending().front().due_ns <= now) {
        std::array<std::uint8_t, CHUNK> chunk{};
        std::size_t count = 0;
        std::uint64_t collided = 0;
        const auto &pending = p.tx.pending();
        while (count < chunk.size() && count < pending.size() && pending[count].due_ns <= now) {
            bool hit = false;
            chunk[count] = medium_.carry(source, pending[count], transmitters_, hit);
            collided += hit ? 1 : 0;
            ++count;
        }
        if (collided != 0) p.counts.collided.fetch_add(collided, std::memory_order_relaxed);
        const medium::delivery d = medium_.deliver(source, std::span(chunk.data(), count), controllers_);
        if (d.overflowed != 0) p.counts.overflowed.fetch_add(d.overflowed, std::memory_order_relaxed);
        if (d.taken == 0) {
            p.blocked = true;
            return;
        }
        if (paced() && observer_) {
            const std::int64_t delivered = now_ns();
            for (std::size_t i = 0; i < d.taken; ++i) observer_->delivered(pending[i], delivered);
        }
        p.tx.sent(d.taken, chunk[d.taken - 1]);
        if (tap_) tap_(tap_run{source, time_of(now), std::span<const std::uint8_t>(chunk.data(), d.taken)});
        p.counts.relayed.fetch_add(d.taken, std::memory_order_relaxed);
        if (d.taken < count) {
            p.blocked = true;
            return;
        }
    }
}

void relay::wait_for_work(std::vector<pollfd> &fds, std::int64_t now, std::int64_t next_due) {
    std::int64_t wait = STOP_CHECK_NS;
    std::int64_t target = -1;
    if (next_due >= 0) {
        target = pacer_.target(next_due);
        // Something is due: a wait of at least a nanosecond sleeps, where
        // one of 0 would only look at the input and come round again.
        wait = std::clamp<std::int64_t>(target - now, 1, STOP_CHECK_NS);
    }
    const timespec timeout{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
    const int ready = ppoll(fds.data(), fds.size(), &timeout, nullptr);
    const std::int64_t woke = now_ns();
    if (ready == 0 && target >= 0) pacer_.woke(target, now, woke);
    if (ready <= 0) {
        // A timeout, or a signal that may have set the stop flag.
        return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
        std::array<char, 64> drain{};
        while (read(wake_read_, drain.data(), drain.size()) > 0) {
        }
    }
    for (std::size_t side = 0; side < ports_.size(); ++side) {
        if ((fds[side + 1].revents & (POLLIN | POLLPRI)) != 0) take_from(side, woke);
    }
}

void relay::run(const std::atomic<bool> &stop) {
    running_.store(true, std::memory_order_release);
    // Byte times at high rates are a few microseconds: ask the kernel to
    // wake this thread close to the time it asks for.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    const std::size_t count = ports_.size();
    std::vector<pollfd> fds(count + 1);
    while (!stop.load(std::memory_order_acquire) && !stop_requested_.load(std::memory_order_acquire)) {
        const std::int64_t now = now_ns();
        std::int64_t next_due = -1;
        for (std::size_t source = 0; source < count; ++source) {
            hand_on(source, now);
            const port &p = *ports_[source];
            if (!p.blocked && p.tx.size() != 0) {
                const std::int64_t due = p.tx.pending().front().due_ns;
                next_due = next_due < 0 ? due : std::min(next_due, due);
            }
        }
        fds[0] = pollfd{wake_read_, POLLIN, 0};
        for (std::size_t side = 0; side < count; ++side) {
            short events = wants_input(side) ? static_cast<short>(POLLIN | POLLPRI) : static_cast<short>(POLLPRI);
            // On a pair, a side whose far side is full waits until it can
            // write again.
            if (settings_.shape == topology::pair && ports_[1 - side]->blocked) {
                events = static_cast<short>(events | POLLOUT);
            }
            fds[side + 1] = pollfd{ports_[side]->pty.controller(), events, 0};
        }
        wait_for_work(fds, now, next_due);
    }
    stop_requested_.store(false, std::memory_order_release);
    running_.store(false, std::memory_order_release);
}

void relay::start() {
    if (thread_.joinable()) {
        return;
    }
    static const std::atomic<bool> never{false};
    stop_requested_.store(false, std::memory_order_release);
    thread_ = std::thread([this] { run(never); });
}

void relay::stop() {
    if (thread_.joinable()) {
        stop_requested_.store(true, std::memory_order_release);
        wake();
        thread_.join();
        stop_requested_.store(false, std::memory_order_release);
    } else if (running_.load(std::memory_order_acquire)) {
        stop_requested_.store(true, std::memory_order_release);
        wake();
    }
}

void relay::wake() noexcept {
    if (wake_write_ >= 0) {
        const char token = 1;
        // A full pipe already wakes the loop; the result does not matter.
        [[maybe_unused]] const ssize_t ignored = write(wake_write_, &token, 1);
    }
}

void relay::link(const std::string &prefix, const std::vector<std::string> &suffixes) {
    if (suffixes.size() != ports_.size()) {
        throw std::invalid_argument("one link name per port");
    }
    std::vector<std::string> devices;
    for (const auto &p : ports_) {
        devices.push_back(p->pty.device());
    }
    links_.make(prefix, suffixes, devices, {settings_.baud, settings_.character_bits});
}

void relay::unlink_links() noexcept { links_.remove(); }

port_counts relay::counts(std::size_t source) const {
    const atomic_counts &c = ports_[source]->counts;
    port_counts snapshot;
    snapshot.taken = c.taken.load(std::memory_order_relaxed);
    snapshot.relayed = c.relayed.load(std::memory_order_relaxed);
    snapshot.dropped = c.dropped.load(std::memory_order_relaxed);
    snapshot.corrupted = c.corrupted.load(std::memory_order_relaxed);
    snapshot.overflowed = c.overflowed.load(std::memory_order_relaxed);
    snapshot.flushed = c.flushed.load(std::memory_order_relaxed);
    snapshot.collided = c.collided.load(std::memory_order_relaxed);
    snapshot.packets = c.packets.load(std::memory_order_relaxed);
    snapshot.packets_dropped = c.packets_dropped.load(std::memory_order_relaxed);
    snapshot.packets_damaged = c.packets_damaged.load(std::memory_order_relaxed);
    return snapshot;
}

void relay::clear_exclusive() noexcept {
    for (const auto &p : ports_) {
        if (p->pty.device_fd() >= 0) {
            ioctl(p->pty.device_fd(), TIOCNXCL);
        }
    }
}

namespace {

relay_settings pair_settings(const faults &f, std::int64_t baud, int bits) {
    relay_settings s;
    s.shape = topology::pair;
    s.ports = 2;
    s.baud = baud;
    s.character_bits = bits;
    s.faults = f;
    return s;
}

}  // namespace

virtual_line::virtual_line(const struct faults &f, std::int64_t baud, int bits) : relay(pair_settings(f, baud, bits)) {}

}  // namespace klov::line
