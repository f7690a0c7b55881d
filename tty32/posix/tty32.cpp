// tty32 on POSIX systems: serial devices and pseudo-terminals through termios.
//
// Every open port lives in one slot of a fixed table; its identifier is the
// slot's index. A slot holds the file descriptor and a receive buffer that is
// refilled by one read() of up to its whole size, so that taking a packet byte
// by byte costs a few system calls instead of two per byte. Nothing is
// allocated and nothing is locked.
//
// Threads: a slot is claimed and released with atomic operations, so ports may
// be opened and closed from several threads at once. One port serves one
// thread at a time: its receive buffer is not guarded, and a port must not be
// closed while another thread still uses it.
#include <tty32.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace {

// At most this many ports are open at once; identifiers run from 0 to
// kPortCount - 1. An application that talks to more serial lines than this
// is far outside what the library is meant for.
constexpr std::size_t kPortCount = 64;

// Size of each port's receive buffer, and the most one refill reads.
constexpr std::size_t kReceiveBufferSize = 4096;

// Values of Slot::fd besides a descriptor.
constexpr int kFree = -1;
constexpr int kReserved = -2;  // taken by a ttyOpenPort that has not finished

// Bound of one ttyWriteCommBlock: this much time, plus twice the time the
// bytes take on the line at the port's rate (ten bits per byte for 8N1). A
// write that stalls longer, for example because the other end of a
// pseudo-terminal reads nothing, ends and reports what was handed over.
constexpr std::int64_t kWriteSlackMs = 1000;
constexpr std::int64_t kBitsPerByte = 10;

struct Slot {
    std::atomic<int> fd{kFree};
    // The device, to refuse a second open of it within this process.
    dev_t device = 0;
    ino_t inode = 0;
    std::int32_t baud = 0;
    // Received bytes not yet taken are buffer[head, tail).
    std::size_t head = 0;
    std::size_t tail = 0;
    std::array<std::uint8_t, kReceiveBufferSize> buffer{};
};

std::array<Slot, kPortCount> slots;

struct Rate {
    std::int32_t baud;
    speed_t code;
};

// The standard rates; those beyond 230400 exist only where termios names them.
constexpr Rate kRates[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

bool find_rate(std::int32_t baud, speed_t *code) {
    for (const Rate &rate : kRates) {
        if (rate.baud == baud) {
            *code = rate.code;
            return true;
        }
    }
    return false;
}

// The slot of an open port, or null for an identifier that names none.
Slot *open_slot(std::int32_t port) {
    if (port < 0 || static_cast<std::size_t>(port) >= kPortCount) {
        return nullptr;
    }
    Slot &slot = slots[static_cast<std::size_t>(port)];
    return slot.fd.load(std::memory_order_acquire) >= 0 ? &slot : nullptr;
}

int slot_fd(const Slot &slot) { return slot.fd.load(std::memory_order_relaxed); }

std::size_t buffered(const Slot &slot) { return slot.tail - slot.head; }

std::int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int poll_timeout(std::int64_t remaining_ms) {
    if (remaining_ms <= 0) {
        return 0;
    }
    return remaining_ms > INT_MAX ? INT_MAX : static_cast<int>(remaining_ms);
}

// Waits until fd is ready for events or the deadline passes (a negative
// deadline waits without limit). True when it became ready, or reports an
// error or hangup that the next call will see.
bool wait_ready(int fd, short events, std::int64_t deadline_ms) {
    for (;;) {
        const int timeout = deadline_ms < 0 ? -1 : poll_timeout(deadline_ms - now_ms());
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, timeout);
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Reads what has arrived, up to the buffer's size, into an empty buffer in
// one call. False when nothing was read.
bool refill(Slot &slot) {
    ssize_t got = 0;
    do {
        got = read(slot_fd(slot), slot.buffer.data(), slot.buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return false;
    }
    slot.head = 0;
    slot.tail = static_cast<std::size_t>(got);
    return true;
}

std::int32_t kernel_queue(int fd) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) {
        return 0;
    }
    return waiting;
}

// Raw 8N1 at the given rate, no flow control, reads that never wait.
bool configure(int fd, speed_t code) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        return false;
    }
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                           ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
#ifdef CRTSCTS
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, code) != 0 || cfsetospeed(&tio, code) != 0) {
        return false;
    }
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        return false;
    }
    // tcsetattr succeeds when any of the settings took; a driver that kept
    // its old rate has refused this one.
    termios applied{};
    if (tcgetattr(fd, &applied) != 0) {
        return false;
    }
    if (cfgetospeed(&applied) != code) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool already_open(dev_t device, ino_t inode) {
    for (const Slot &slot : slots) {
        if (slot.fd.load(std::memory_order_acquire) >= 0 && slot.device == device &&
            slot.inode == inode) {
            return true;
        }
    }
    return false;
}

// Opens and sets up the device; the descriptor, or -1 with errno set.
int open_device(const char *device, speed_t code, struct stat *info) {
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    termios probe{};
    bool ok = tcgetattr(fd, &probe) == 0 && fstat(fd, info) == 0;
    if (ok && already_open(info->st_rdev, info->st_ino)) {
        // TIOCEXCL does not hold against a privileged process, so a second
        // open of the same device within this process is refused here.
        errno = EBUSY;
        ok = false;
    }
    ok = ok && ioctl(fd, TIOCEXCL) == 0 && configure(fd, code) && tcflush(fd, TCIOFLUSH) == 0;
    if (!ok) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

// The port starts with both queues empty: whatever the device held from
// before the open is discarded. A full table gives EMFILE, a null device
// name EINVAL, a device that is not a terminal ENOTTY, and a device this
// process already holds open EBUSY.
extern "C" TTY32_API int32_t TTY32_CALL ttyOpenPort(const char *device, int32_t baud) {
    speed_t code = 0;
    if (device == nullptr || !find_rate(baud, &code)) {
        errno = EINVAL;
        return -1;
    }
    for (std::size_t index = 0; index < kPortCount; ++index) {
        Slot &slot = slots[index];
        int expected = kFree;
        if (!slot.fd.compare_exchange_strong(expected, kReserved, std::memory_order_acq_rel)) {
            continue;
        }
        struct stat info{};
        const int fd = open_device(device, code, &info);
        if (fd < 0) {
            slot.fd.store(kFree, std::memory_order_release);
            return -1;
        }
        slot.device = info.st_rdev;
        slot.inode = info.st_ino;
        slot.baud = baud;
        slot.head = 0;
        slot.tail = 0;
        slot.fd.store(fd, std::memory_order_release);
        return static_cast<int32_t>(index);
    }
    errno = EMFILE;
    return -1;
}

// The exclusive flag is cleared before closing, because another descriptor
// of the same terminal may keep it alive. The slot is free afterwards even
// when close() reports an error.
extern "C" TTY32_API int32_t TTY32_CALL ttyClosePort(int32_t port) {
    Slot *slot = open_slot(port);
    if (slot == nullptr) {
        return -1;
    }
    const int fd = slot_fd(*slot);
    ioctl(fd, TIOCNXCL);
    slot->head = 0;
    slot->tail = 0;
    slot->fd.store(kFree, std::memory_order_release);
    return close(fd) == 0 || errno == EINTR ? 0 : -1;
}

// While the receive buffer holds bytes the result is their number alone, with
// no system call: callers that ask before every byte then pay nothing, and
// the result is still not 0 exactly when a byte waits. Once the buffer is
// empty the result is what the kernel holds.
extern "C" TTY32_API int32_t TTY32_CALL ttyComStatInQue(int32_t port) {
    const Slot *slot = open_slot(port);
    if (slot == nullptr) {
        return 0;
    }
    const std::size_t held = buffered(*slot);
    if (held > 0) {
        return static_cast<int32_t>(held);
    }
    return kernel_queue(slot_fd(*slot));
}

// Returns at once when bytes are buffered; also returns early, with 0, when
// the other end hangs up.
// After the wait the arrived bytes are read into the port's buffer at once:
// the caller wants them next, and the status and reads that follow are then
// served without a system call.
extern "C" TTY32_API int32_t TTY32_CALL ttyWaitInQue(int32_t port, int32_t timeout_ms) {
    Slot *slot = open_slot(port);
    if (slot == nullptr) {
        return -1;
    }
    if (buffered(*slot) == 0) {
        const std::int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
        if (wait_ready(slot_fd(*slot), POLLIN, deadline)) {
            refill(*slot);
        }
    }
    return ttyComStatInQue(port);
}

// The whole cell is set to the byte's value, 0 to 255. A null cell takes no
// byte.
extern "C" TTY32_API int32_t TTY32_CALL ttyReadCommByte(int32_t port, int32_t *cell) {
    Slot *slot = open_slot(port);
    if (slot == nullptr || cell == nullptr) {
        return 0;
    }
    if (buffered(*slot) == 0 && !refill(*slot)) {
        return 0;
    }
    *cell = slot->buffer[slot->head];
    ++slot->head;
    return 1;
}

// Any other queue number gives -1 with EINVAL.
extern "C" TTY32_API int32_t TTY32_CALL ttyFlushComm(int32_t port, int32_t queue) {
    Slot *slot = open_slot(port);
    if (slot == nullptr) {
        return -1;
    }
    const int fd = slot_fd(*slot);
    switch (queue) {
    case 0:
        return tcflush(fd, TCOFLUSH) == 0 ? 0 : -1;
    case 1:
        slot->head = 0;
        slot->tail = 0;
        return tcflush(fd, TCIFLUSH) == 0 ? 0 : -1;
    default:
        errno = EINVAL;
        return -1;
    }
}

// Returns once the kernel has taken every byte, not when they have left the
// line. A count of 0 gives 0 without touching the device. When the time bound
// passes or the device fails part way, the result is the number of bytes
// taken so far; -1 only when none were taken because of an error.
extern "C" TTY32_API int32_t TTY32_CALL ttyWriteCommBlock(int32_t port, const uint8_t *data,
                                                          int32_t count) {
    const Slot *slot = open_slot(port);
    if (slot == nullptr) {
        return -1;
    }
    if (count < 0 || (data == nullptr && count > 0)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = slot_fd(*slot);
    const std::int64_t line_ms = kBitsPerByte * 1000 * count / slot->baud;
    const std::int64_t deadline = now_ms() + kWriteSlackMs + 2 * line_ms;
    int32_t done = 0;
    while (done < count) {
        const ssize_t put = write(fd, data + done, static_cast<std::size_t>(count - done));
        if (put > 0) {
            done += static_cast<int32_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return done > 0 ? done : -1;
        }
        if (now_ms() >= deadline || !wait_ready(fd, POLLOUT, deadline)) {
            break;
        }
    }
    return done;
}
