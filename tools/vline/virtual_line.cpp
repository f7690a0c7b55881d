#include "virtual_line.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace klov::vline {

namespace {

// Longest wait of one poll() in run(), so that a stop flag set without
// wake() is still seen.
constexpr int kStopCheckMs = 50;

// Bytes moved by one read() or write() of the relay.
constexpr std::size_t kChunk = 4096;

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A number in [0, 1) from the top 53 bits of one draw. Written out rather
// than taken from std::uniform_real_distribution, whose results differ
// between standard libraries, so that a seed means the same faults
// everywhere.
double unit(std::mt19937_64 &generator) {
    return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

bool valid_probability(double p) { return p >= 0.0 && p <= 1.0; }

bool set_flag(int fd, int get, int set, int flag) {
    const int flags = fcntl(fd, get);
    return flags >= 0 && fcntl(fd, set, flags | flag) == 0;
}

bool make_raw(int fd) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        return false;
    }
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

void close_fd(int &fd) noexcept {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

VirtualLine::VirtualLine(const Faults &faults) : faults_(faults) {
    if (!valid_probability(faults.drop) || !valid_probability(faults.corrupt)) {
        throw std::invalid_argument("fault probabilities must lie between 0 and 1");
    }
    const auto fail = [this](const char *what) {
        const int saved = errno;
        close_all();
        throw std::system_error(saved, std::generic_category(), what);
    };
    for (Side &side : sides_) {
        if (openpty(&side.controller, &side.device_fd, nullptr, nullptr, nullptr) != 0) {
            fail("openpty");
        }
        // The programs that a test starts must not inherit the relay's ends.
        if (!set_flag(side.controller, F_GETFD, F_SETFD, FD_CLOEXEC) ||
            !set_flag(side.device_fd, F_GETFD, F_SETFD, FD_CLOEXEC) ||
            !set_flag(side.controller, F_GETFL, F_SETFL, O_NONBLOCK)) {
            fail("fcntl");
        }
        if (!make_raw(side.device_fd) || !make_raw(side.controller)) {
            fail("tcsetattr");
        }
        std::array<char, 256> name{};
        if (ttyname_r(side.device_fd, name.data(), name.size()) != 0) {
            fail("ttyname_r");
        }
        side.device = name.data();
    }
    int wake_pipe[2] = {-1, -1};
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail("pipe2");
    }
    wake_read_ = wake_pipe[0];
    wake_write_ = wake_pipe[1];

    // One generator per direction, so that traffic in one direction does not
    // move the faults of the other.
    for (std::size_t source = 0; source < generators_.size(); ++source) {
        std::seed_seq sequence{static_cast<std::uint32_t>(faults.seed),
                               static_cast<std::uint32_t>(faults.seed >> 32),
                               static_cast<std::uint32_t>(source)};
        generators_[source].seed(sequence);
    }
}

VirtualLine::~VirtualLine() {
    stop();
    unlink_links();
    close_all();
}

void VirtualLine::close_all() noexcept {
    for (Side &side : sides_) {
        close_fd(side.controller);
        close_fd(side.device_fd);
    }
    close_fd(wake_read_);
    close_fd(wake_write_);
}

void VirtualLine::take_from(std::size_t source, std::int64_t now) {
    std::array<std::uint8_t, kChunk> chunk{};
    ssize_t got = 0;
    do {
        got = read(sides_[source].controller, chunk.data(), chunk.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return;
    }
    AtomicCounts &counts = counts_[source];
    std::mt19937_64 &generator = generators_[source];
    std::deque<Held> &pending = pending_[source];
    for (ssize_t i = 0; i < got; ++i) {
        std::uint8_t byte = chunk[static_cast<std::size_t>(i)];
        // The draws for a byte do not depend on the probabilities being 0,
        // so the pattern stays the same when only one of them changes.
        const bool drop = unit(generator) < faults_.drop;
        const bool corrupt = unit(generator) < faults_.corrupt;
        const unsigned bit = static_cast<unsigned>(generator() >> 61);
        if (drop) {
            counts.dropped.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (pending.size() >= kMaxPending) {
            counts.overflowed.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (corrupt) {
            byte = static_cast<std::uint8_t>(byte ^ (1U << bit));
            counts.corrupted.fetch_add(1, std::memory_order_relaxed);
        }
        pending.push_back(Held{now + static_cast<std::int64_t>(faults_.delay_ms), byte});
    }
}

// Writes the bytes that are due towards the far side. True when the far side
// took less than was due, so the relay must wait until it can write again.
bool VirtualLine::hand_on(std::size_t source, std::int64_t now) {
    std::deque<Held> &pending = pending_[source];
    const int target = sides_[1 - source].controller;
    while (!pending.empty() && pending.front().due_ms <= now) {
        std::array<std::uint8_t, kChunk> chunk{};
        std::size_t count = 0;
        while (count < chunk.size() && count < pending.size() && pending[count].due_ms <= now) {
            chunk[count] = pending[count].byte;
            ++count;
        }
        const ssize_t put = write(target, chunk.data(), count);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            // EAGAIN: the far terminal's input queue is full. Anything else
            // is left for the next round as well; the far side is held open,
            // so it does not go away.
            return true;
        }
        pending.erase(pending.begin(), pending.begin() + put);
        if (tap_) {
            tap_(static_cast<Direction>(source),
                 std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(put)));
        }
        counts_[source].relayed.fetch_add(static_cast<std::uint64_t>(put),
                                          std::memory_order_relaxed);
        if (static_cast<std::size_t>(put) < count) {
            return true;
        }
    }
    return false;
}

void VirtualLine::run(const std::atomic<bool> &stop) {
    running_.store(true, std::memory_order_release);
    while (!stop.load(std::memory_order_acquire) &&
           !stop_requested_.load(std::memory_order_acquire)) {
        const std::int64_t now = now_ms();
        std::array<bool, 2> blocked{};
        std::int64_t next_due = -1;
        for (std::size_t source = 0; source < 2; ++source) {
            blocked[source] = hand_on(source, now);
            if (!blocked[source] && !pending_[source].empty()) {
                const std::int64_t due = pending_[source].front().due_ms;
                next_due = next_due < 0 ? due : std::min(next_due, due);
            }
        }
        std::array<pollfd, 3> fds{};
        fds[0] = pollfd{wake_read_, POLLIN, 0};
        for (std::size_t side = 0; side < 2; ++side) {
            short events = POLLIN;
            if (blocked[1 - side]) {
                events = static_cast<short>(events | POLLOUT);
            }
            fds[side + 1] = pollfd{sides_[side].controller, events, 0};
        }
        int timeout = kStopCheckMs;
        if (next_due >= 0) {
            timeout = static_cast<int>(std::clamp<std::int64_t>(next_due - now, 0, kStopCheckMs));
        }
        const int ready = poll(fds.data(), fds.size(), timeout);
        if (ready <= 0) {
            continue;  // a timeout, or a signal that may have set the stop flag
        }
        if ((fds[0].revents & POLLIN) != 0) {
            std::array<char, 64> drain{};
            while (read(wake_read_, drain.data(), drain.size()) > 0) {
            }
        }
        const std::int64_t taken = now_ms();
        for (std::size_t side = 0; side < 2; ++side) {
            if ((fds[side + 1].revents & POLLIN) != 0) {
                take_from(side, taken);
            }
        }
    }
    stop_requested_.store(false, std::memory_order_release);
    running_.store(false, std::memory_order_release);
}

void VirtualLine::start() {
    if (thread_.joinable()) {
        return;
    }
    static const std::atomic<bool> never{false};
    stop_requested_.store(false, std::memory_order_release);
    thread_ = std::thread([this] { run(never); });
}

void VirtualLine::stop() {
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

void VirtualLine::wake() noexcept {
    if (wake_write_ >= 0) {
        const char token = 1;
        // A full pipe already wakes the loop; the result does not matter.
        [[maybe_unused]] const ssize_t ignored = write(wake_write_, &token, 1);
    }
}

void VirtualLine::link(const std::string &prefix) {
    static constexpr std::array<const char *, 2> suffixes = {"-a", "-b"};
    for (std::size_t i = 0; i < sides_.size(); ++i) {
        const std::string path = prefix + suffixes[i];
        struct stat info{};
        if (lstat(path.c_str(), &info) == 0) {
            if (!S_ISLNK(info.st_mode)) {
                throw std::system_error(EEXIST, std::generic_category(), path);
            }
            if (::unlink(path.c_str()) != 0) {
                throw std::system_error(errno, std::generic_category(), path);
            }
        }
        if (symlink(sides_[i].device.c_str(), path.c_str()) != 0) {
            throw std::system_error(errno, std::generic_category(), path);
        }
        sides_[i].link = path;
    }
}

void VirtualLine::unlink_links() noexcept {
    for (Side &side : sides_) {
        if (!side.link.empty()) {
            ::unlink(side.link.c_str());
            side.link.clear();
        }
    }
}

DirectionCounts VirtualLine::counts(Direction direction) const {
    const AtomicCounts &counts = counts_[static_cast<std::size_t>(direction)];
    DirectionCounts snapshot;
    snapshot.relayed = counts.relayed.load(std::memory_order_relaxed);
    snapshot.dropped = counts.dropped.load(std::memory_order_relaxed);
    snapshot.corrupted = counts.corrupted.load(std::memory_order_relaxed);
    snapshot.overflowed = counts.overflowed.load(std::memory_order_relaxed);
    return snapshot;
}

void VirtualLine::clear_exclusive() noexcept {
    for (const Side &side : sides_) {
        if (side.device_fd >= 0) {
            ioctl(side.device_fd, TIOCNXCL);
        }
    }
}

}  // namespace klov::vline
