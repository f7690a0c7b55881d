#include "relay.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "line_mode.h"
#include "wire/reader.hpp"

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

// A number in [0, 1) from the top 53 bits of one draw. Written out rather
// than taken from std::uniform_real_distribution, whose results differ
// between standard libraries, so that a seed means the same faults
// everywhere.
double unit(std::mt19937_64 &generator) { return static_cast<double>(generator() >> 11) * 0x1.0p-53; }

bool valid_probability(double p) { return p >= 0.0 && p <= 1.0; }

void close_fd(int &fd) noexcept {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

int character_bits(const std::string &mode) {
    tty32::line_mode parsed;
    return tty32::parse_line_mode(mode, parsed) ? tty32::character_bits(parsed) : -1;
}

relay::relay(const relay_settings &settings) : settings_(settings) {
    const faults &f = settings.faults;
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
    if (settings.baud > 0) {
        character_ns_ = std::llround(1e9 * settings.character_bits / static_cast<double>(settings.baud));
    }
    int wake_pipe[2] = {-1, -1};
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    wake_read_ = wake_pipe[0];
    wake_write_ = wake_pipe[1];
    try {
        for (std::size_t source = 0; source < settings.ports; ++source) {
            auto p = std::make_unique<port>();
            // Packet mode: a read of the controlling side says when the
            // program flushed its output, so the transmit buffer can follow.
            // Unpaced there is no transmit buffer to follow, and packet mode
            // would only make every flush of the program wake the relay.
            int on = 1;
            if (paced() && ioctl(p->pty.controller(), TIOCPKT, &on) != 0) {
                throw std::system_error(errno, std::generic_category(), "TIOCPKT");
            }
            // One generator per writing port, so that traffic from one port
            // does not move the faults of another.
            std::seed_seq sequence{static_cast<std::uint32_t>(f.seed), static_cast<std::uint32_t>(f.seed >> 32),
                                   static_cast<std::uint32_t>(source)};
            p->generator.seed(sequence);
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
    return character_ns_ == 0 || ports_[source]->pending.size() + WAKEUP_ROOM <= TRANSMIT_BUFFER;
}

void relay::take_from(std::size_t source, std::int64_t now) {
    port &p = *ports_[source];
    // Paced, one byte more than the data for the packet-mode status byte in
    // front.
    const ssize_t first = paced() ? 1 : 0;
    std::size_t room = CHUNK;
    if (paced()) {
        room = std::min(room, TRANSMIT_BUFFER - std::min(TRANSMIT_BUFFER, p.pending.size()));
    }
    std::array<std::uint8_t, CHUNK + 1> chunk{};
    ssize_t got = 0;
    do {
        got = read(p.pty.controller(), chunk.data(), std::max<std::size_t>(room, 1) + static_cast<std::size_t>(first));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return;
    }
    if (paced() && chunk[0] != TIOCPKT_DATA) {
        // A status read carries no data.
        if ((chunk[0] & TIOCPKT_FLUSHWRITE) != 0) {
            flush_output(source);
        }
        return;
    }
    p.counts.taken.fetch_add(static_cast<std::uint64_t>(got - first), std::memory_order_relaxed);
    // The bytes this read loses to faults, for the tap; one more than the
    // data for a DLE held from an earlier read.
    std::array<std::uint8_t, CHUNK + 1> lost{};
    std::size_t lost_count = 0;
    for (ssize_t i = first; i < got; ++i) {
        std::uint8_t byte = chunk[static_cast<std::size_t>(i)];
        // A DLE held back for this byte may go when the rest can.
        if (p.frame.last_is_dle && !p.pending.empty()) {
            held &dle = p.pending.back();
            dle.due_ns = dle.start_ns + character_ns_ + delay_ns();
        }
        // The draws for a byte do not depend on the probabilities being 0,
        // nor on packet faults, so the pattern stays the same when only one
        // setting changes.
        const bool drop = unit(p.generator) < settings_.faults.drop;
        const bool corrupt = unit(p.generator) < settings_.faults.corrupt;
        const unsigned bit = static_cast<unsigned>(p.generator() >> 61);
        const std::size_t held_before = p.pending.size();
        const bool kept = frame_byte(source, byte);
        if (p.pending.size() < held_before) {
            // The DLE held in front of a dropped packet's STX went with it.
            lost[lost_count++] = DLE;
        }
        const bool opens_escape = p.frame.framer.escape_pending();
        p.frame.last_is_dle = false;
        if (!kept || drop) {
            p.counts.dropped.fetch_add(1, std::memory_order_relaxed);
            lost[lost_count++] = chunk[static_cast<std::size_t>(i)];
            continue;
        }
        if (character_ns_ == 0 && p.pending.size() >= MAX_PENDING) {
            p.counts.overflowed.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (corrupt) {
            byte = static_cast<std::uint8_t>(byte ^ (1U << bit));
            p.counts.corrupted.fetch_add(1, std::memory_order_relaxed);
        }
        hold(source, byte, now);
        p.frame.last_is_dle = opens_escape;
        if (opens_escape && !settings_.faults.packets.empty()) {
            p.pending.back().due_ns += DLE_HOLD_NS + 2 * character_ns_;
        }
    }
    if (lost_count != 0 && tap_) {
        tap_(tap_run{source, time_of(now), std::span<const std::uint8_t>(lost.data(), lost_count), true});
    }
}

// Puts a byte into the port's transmit buffer with its times on the wire.
void relay::hold(std::size_t source, std::uint8_t byte, std::int64_t now) {
    port &p = *ports_[source];
    const std::int64_t start = std::max(now, p.transmitter_free_ns);
    const std::int64_t end = start + character_ns_;
    p.transmitter_free_ns = end;
    p.pending.push_back(held{start, end + delay_ns(), byte});
}

// Follows the framing of the port's writer as a receiver frames it (the wire
// reader's framer); false when the byte is lost to a packet fault. A damaged
// packet's byte is changed in place.
bool relay::frame_byte(std::size_t source, std::uint8_t &byte) {
    port &p = *ports_[source];
    framing &f = p.frame;
    const bool in_packet = f.framer.in_packet();
    const std::uint8_t written = byte;
    switch (f.framer.take(written)) {
    case wire::step::start: {
        const std::uint64_t number = p.counts.packets.fetch_add(1, std::memory_order_relaxed) + 1;
        f.dropping = false;
        f.damage_pending = false;
        for (const packet_fault &fault : settings_.faults.packets) {
            if (fault.source == source && fault.number == number) {
                f.dropping = f.dropping || fault.action == packet_action::drop;
                f.damage_pending = f.damage_pending || fault.action == packet_action::damage;
            }
        }
        if (f.dropping) {
            p.counts.packets_dropped.fetch_add(1, std::memory_order_relaxed);
        }
        // The DLE in front of the STX opens the packet too.
        if (f.dropping && f.last_is_dle && !p.pending.empty()) {
            const held opener = p.pending.back();
            p.pending.pop_back();
            p.transmitter_free_ns = opener.start_ns;
            p.counts.dropped.fetch_add(1, std::memory_order_relaxed);
        }
        return !f.dropping;
    }
    case wire::step::stored:
        // The first plain body byte; never the second DLE of a pair.
        if (f.damage_pending && written != DLE) {
            byte = static_cast<std::uint8_t>(byte ^ ((byte ^ 0x01U) == DLE ? 0x02U : 0x01U));
            f.damage_pending = false;
            p.counts.corrupted.fetch_add(1, std::memory_order_relaxed);
            p.counts.packets_damaged.fetch_add(1, std::memory_order_relaxed);
        }
        return !f.dropping;
    case wire::step::escape:
    case wire::step::dropped_pair:
        // Outside a packet a DLE goes on: the byte after it says whether it
        // opens one.
        return !(in_packet && f.dropping);
    case wire::step::end:
    case wire::step::overlong: {
        // The packet ends with this byte, for a receiver as for the fault.
        const bool kept = !f.dropping;
        f.dropping = false;
        f.damage_pending = false;
        return kept;
    }
    case wire::step::outside:
        break;
    }
    return true;
}

// The writer discarded its output: what is still in its transmit buffer
// and not yet on the wire goes. A byte already on the wire is finished.
void relay::flush_output(std::size_t source) {
    port &p = *ports_[source];
    const std::int64_t now = now_ns();
    std::size_t keep = 0;
    // Only a paced line is told of flushes (packet mode).
    while (keep < p.pending.size() && p.pending[keep].start_ns <= now) {
        ++keep;
    }
    const std::size_t discarded = p.pending.size() - keep;
    if (discarded == 0) {
        return;
    }
    p.transmitter_free_ns = p.pending[keep].start_ns;
    p.pending.erase(p.pending.begin() + static_cast<std::ptrdiff_t>(keep), p.pending.end());
    p.frame.last_is_dle = false;
    p.counts.flushed.fetch_add(discarded, std::memory_order_relaxed);
}

// The byte that the medium carries for `byte` of `source`: on a paced bus,
// the AND of every other port's byte on the wire at the same time.
std::uint8_t relay::on_medium(std::size_t source, const held &byte) {
    if (settings_.shape != topology::bus || character_ns_ == 0) {
        return byte.byte;
    }
    const std::int64_t start = byte.start_ns;
    const std::int64_t end = start + character_ns_;
    const auto overlaps = [&](const held &other) {
        return other.start_ns < end && start < other.start_ns + character_ns_;
    };
    std::uint8_t result = byte.byte;
    bool collided = false;
    for (std::size_t q = 0; q < ports_.size(); ++q) {
        if (q == source) {
            continue;
        }
        const port &other = *ports_[q];
        if (other.last_sent.due_ns != 0 && overlaps(other.last_sent)) {
            result = static_cast<std::uint8_t>(result & other.last_sent.byte);
            collided = true;
        }
        for (const held &h : other.pending) {
            if (h.start_ns >= end) {
                break;
            }
            if (overlaps(h)) {
                result = static_cast<std::uint8_t>(result & h.byte);
                collided = true;
            }
        }
    }
    if (collided) {
        ports_[source]->counts.collided.fetch_add(1, std::memory_order_relaxed);
    }
    return result;
}

// Writes the bytes that are due. On a pair, a far side that takes less than
// was due keeps the rest for later (the port is `blocked`); on a bus every
// receiver gets what it can take and loses the rest.
void relay::hand_on(std::size_t source, std::int64_t now) {
    port &p = *ports_[source];
    p.blocked = false;
    while (!p.pending.empty() && p.pending.front().due_ns <= now) {
        std::array<std::uint8_t, CHUNK> chunk{};
        std::size_t count = 0;
        while (count < chunk.size() && count < p.pending.size() && p.pending[count].due_ns <= now) {
            chunk[count] = on_medium(source, p.pending[count]);
            ++count;
        }
        std::size_t taken = count;
        if (settings_.shape == topology::pair) {
            ssize_t put = 0;
            do {
                put = write(ports_[1 - source]->pty.controller(), chunk.data(), count);
            } while (put < 0 && errno == EINTR);
            // EAGAIN: the far terminal's input queue is full. Anything else
            // is left for the next round as well; the far side is held open,
            // so it does not go away.
            taken = put < 0 ? 0 : static_cast<std::size_t>(put);
        } else {
            for (std::size_t target = 0; target < ports_.size(); ++target) {
                if (target == source && !settings_.echo) {
                    continue;
                }
                ssize_t put = 0;
                do {
                    put = write(ports_[target]->pty.controller(), chunk.data(), count);
                } while (put < 0 && errno == EINTR);
                const std::size_t took = put < 0 ? 0 : static_cast<std::size_t>(put);
                if (took < count) {
                    p.counts.overflowed.fetch_add(count - took, std::memory_order_relaxed);
                }
            }
        }
        if (taken == 0) {
            p.blocked = true;
            return;
        }
        if (character_ns_ != 0) {
            const std::int64_t delivered = now_ns();
            for (std::size_t i = 0; i < taken; ++i) note_lateness(delivered, p.pending[i]);
        }
        p.last_sent = p.pending[taken - 1];
        p.last_sent.byte = chunk[taken - 1];
        p.pending.erase(p.pending.begin(), p.pending.begin() + static_cast<std::ptrdiff_t>(taken));
        if (p.pending.empty()) {
            p.frame.last_is_dle = false;
        }
        if (tap_) {
            tap_(tap_run{source, time_of(now), std::span<const std::uint8_t>(chunk.data(), taken)});
        }
        p.counts.relayed.fetch_add(taken, std::memory_order_relaxed);
        if (taken < count) {
            p.blocked = true;
            return;
        }
    }
}

void relay::wait_for_work(std::vector<pollfd> &fds, std::int64_t now, std::int64_t next_due) {
    // A timer wakes this thread some tens of microseconds after the time it
    // asks for, and each wake-up costs the thread about as much CPU again on
    // a virtual machine. So the thread sleeps in the kernel until a byte is
    // due, asking to be woken as much earlier as the timer has recently been
    // late at the least (wake_lead_ns_), and never spins on the clock: a
    // byte that is not due when the thread wakes waits for the next wake-up.
    // Wake-ups come at most one per MIN_WAKE_NS; at rates whose character
    // time is shorter, each wake-up hands on the bytes due since the last.
    std::int64_t wait = STOP_CHECK_NS;
    std::int64_t target = -1;
    if (next_due >= 0) {
        target = std::max(next_due - wake_lead_ns_, last_target_ns_ + MIN_WAKE_NS);
        // Something is due: a wait of at least a nanosecond sleeps, where
        // one of 0 would only look at the input and come round again.
        wait = std::clamp<std::int64_t>(target - now, 1, STOP_CHECK_NS);
    }
    const timespec timeout{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
    const int ready = ppoll(fds.data(), fds.size(), &timeout, nullptr);
    const std::int64_t woke = now_ns();
    if (ready == 0 && target >= 0) {
        last_target_ns_ = target;
        learn_wake_lead(woke - std::max(target, now + 1));
    }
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
        if ((fds[side + 1].revents & (POLLIN | POLLPRI)) != 0) {
            take_from(side, woke);
        }
    }
}

// The lead is the least lateness of the timer over the last WAKE_WINDOW
// timed wake-ups: aiming that much early makes almost no wake-up come before
// its byte is due, and the rest of the timer's lateness is the byte's.
void relay::learn_wake_lead(std::int64_t overshoot_ns) {
    constexpr std::int64_t MAX_LEAD_NS = 200'000;
    window_least_ns_ = std::min(window_least_ns_, std::clamp<std::int64_t>(overshoot_ns, 0, MAX_LEAD_NS));
    if (++window_wakes_ == WAKE_WINDOW) {
        wake_lead_ns_ = window_least_ns_;
        window_least_ns_ = std::numeric_limits<std::int64_t>::max();
        window_wakes_ = 0;
    }
}

void relay::note_lateness(std::int64_t delivered_ns, const held &byte) {
    const std::int64_t late_us = std::max<std::int64_t>(delivered_ns - byte.due_ns, 0) / 1000;
    const auto bucket = static_cast<std::size_t>(std::min<std::int64_t>(late_us, LATENESS_BUCKETS - 1));
    lateness_[bucket].fetch_add(1, std::memory_order_relaxed);
}

lateness_figures relay::lateness() const {
    std::array<std::uint64_t, LATENESS_BUCKETS> counts{};
    lateness_figures f;
    for (std::size_t i = 0; i < LATENESS_BUCKETS; ++i) {
        counts[i] = lateness_[i].load(std::memory_order_relaxed);
        f.bytes += counts[i];
    }
    const auto percentile = [&](double q) {
        const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(f.bytes)));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < LATENESS_BUCKETS; ++i) {
            seen += counts[i];
            if (seen >= std::max<std::uint64_t>(rank, 1)) {
                return static_cast<double>(i);
            }
        }
        return static_cast<double>(LATENESS_BUCKETS - 1);
    };
    if (f.bytes > 0) {
        f.median_us = percentile(0.5);
        f.p99_us = percentile(0.99);
    }
    return f;
}

void relay::reset_lateness() {
    for (auto &bucket : lateness_) bucket.store(0, std::memory_order_relaxed);
}

std::int64_t relay::thread_cpu_ns() {
    if (!thread_.joinable()) {
        return 0;
    }
    clockid_t clock{};
    timespec used{};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || clock_gettime(clock, &used) != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(used.tv_sec) * 1'000'000'000 + used.tv_nsec;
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
            if (!p.blocked && !p.pending.empty()) {
                const std::int64_t due = p.pending.front().due_ns;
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
