// tty32's local serial devices on POSIX systems: terminals and
// pseudo-terminals through termios. Only calls to the OS live here; the
// checks, the receive buffer and the results are the front's.
//
// The descriptor is non-blocking with VMIN 1 and VTIME 0: a read with
// nothing to take fails with EAGAIN, and a read that returns 0 means the
// terminal was hung up. With VMIN 0 the two could not be told apart.
#include <tty32.h>

#include "../backend.h"
#include "linux_serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tty32 {
namespace {

struct rate {
    std::int32_t baud;
    speed_t code;
};

// The standard rates; those beyond 230400 exist only where termios names them.
constexpr rate RATES[] = {
    {50, B50},           {75, B75},       {110, B110},     {134, B134},     {150, B150},       {200, B200},
    {300, B300},         {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},
    {9600, B9600},       {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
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
    for (const rate &r : RATES) {
        if (r.baud == baud) {
            *code = r.code;
            return true;
        }
    }
    return false;
}

int fd_of(const port_io &io) { return static_cast<int>(io.native); }

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A bit of poll_one's result beyond poll()'s own events: the wake
// descriptor turned readable.
constexpr int WAKE_READY = 0x10000;

// poll() on one descriptor, and on a wake descriptor unless it is -1,
// restarted after signals until the time is up (a negative timeout waits
// without limit). The events seen on fd, with WAKE_READY when the wake
// descriptor is readable, 0 when the time passed, or -errno.
int poll_one(int fd, short events, std::int32_t timeout_ms, int wake = -1) {
    const std::int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        std::int64_t wait = -1;
        if (deadline >= 0) {
            wait = deadline - now_ms();
            if (wait < 0) {
                wait = 0;
            }
        }
        pollfd entries[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int ready = poll(entries, wake < 0 ? 1 : 2, static_cast<int>(wait > INT_MAX ? INT_MAX : wait));
        if (ready > 0) {
            return entries[0].revents | (wake >= 0 && entries[1].revents != 0 ? WAKE_READY : 0);
        }
        if (ready == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -errno;
        }
    }
}

// Raw mode at the given settings, reads that never wait.
// A pseudo-terminal's near end: Unix 98 pty slaves (majors 136 to 143) and
// the old BSD ones (major 3) on Linux.
bool is_pseudo_terminal(int fd) {
#if defined(__linux__)
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
        return false;
    }
    const unsigned int kind = major(info.st_rdev);
    return (kind >= 136 && kind <= 143) || kind == 3;
#else
    (void)fd;
    return false;
#endif
}

// The sysfs tree where Linux shows devices.
constexpr const char *SYSFS_ROOT = "/sys";

#if defined(__linux__)
// Any rate: the line is set up with termios, then its rate with termios2.
constexpr bool ANY_RATE = true;
#else
constexpr bool ANY_RATE = false;
#endif

// A pseudo-terminal carries 8-bit bytes without parity: its kernel driver
// sets CS8 and clears PARENB whatever is asked, and keeps the other flags.
// On one, the data bits and the parity are not read back.
int configure(int fd, const line_settings &settings, bool no_line) {
    speed_t code = B38400;
    const bool standard = find_rate(settings.baud, &code);
    if (!standard && !ANY_RATE) {
        return EINVAL;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        return errno;
    }
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                          IXANY | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CMSPAR
    tio.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
#ifdef CRTSCTS
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    tio.c_cflag |= CLOCAL | CREAD | (settings.data_bits == 7 ? CS7 : CS8);
    switch (settings.parity) {
    case 'N':
        break;
    case 'E':
        tio.c_cflag |= PARENB;
        break;
    case 'O':
        tio.c_cflag |= PARENB | PARODD;
        break;
#ifdef CMSPAR
    // Stick parity: with PARODD the bit is always 1 (mark), without it 0.
    case 'M':
        tio.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case 'S':
        tio.c_cflag |= PARENB | CMSPAR;
        break;
#endif
    default:
        return EINVAL;  // mark and space parity where termios has no CMSPAR
    }
    if (settings.stop_bits == 2) {
        tio.c_cflag |= CSTOPB;
    }
    if ((settings.flags & TTY32_FLOW_RTSCTS) != 0) {
#ifdef CRTSCTS
        tio.c_cflag |= CRTSCTS;
#else
        return EINVAL;
#endif
    }
    if (no_line) {
        // A pseudo-terminal is asked only for what it can keep: Linux refuses
        // (EINVAL) a change that its driver would undo entirely, such as
        // parity asked again of a terminal that already holds every other
        // setting, so a second open at 8E1 would fail where the first did not.
        tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
        tio.c_cflag |= CS8;
    }
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, code) != 0 || cfsetospeed(&tio, code) != 0) {
        return errno;
    }
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        return errno;
    }
    // tcsetattr succeeds when any of the settings took: what the driver
    // kept is read back.
    termios applied{};
    if (tcgetattr(fd, &applied) != 0) {
        return errno;
    }
    const tcflag_t checked = no_line ? (PARODD | CSTOPB) : (CSIZE | PARENB | PARODD | CSTOPB);
    if ((applied.c_cflag & checked) != (tio.c_cflag & checked)) {
        return EINVAL;
    }
    // A standard rate is set as termios names it, so that every program
    // reads it back as usual; any other through termios2.
    if (standard) {
        return cfgetospeed(&applied) == code ? 0 : EINVAL;
    }
    return linux_serial::set_rate(fd, settings.baud);
}

// The name sysfs knows the terminal by: "ttyUSB0" for "/dev/ttyUSB0", also
// when it was opened through a symbolic link. False when there is none.
bool sysfs_name(const char *device, char (&name)[PATH_MAX]) {
    char path[PATH_MAX];
    if (realpath(device, path) == nullptr) {
        return false;
    }
    const char *base = std::strrchr(path, '/');
    base = base == nullptr ? path : base + 1;
    if (base[0] == '\0' || std::strlen(base) >= sizeof name) {
        return false;
    }
    std::strcpy(name, base);
    return true;
}

// The line's own options: RS-485 and low latency. 0, or the errno that
// refuses the open.
int apply_options(int fd, const char *device, const line_settings &settings) {
    if ((settings.flags & TTY32_RS485) != 0) {
        const int error = linux_serial::enable_rs485(fd);
        if (error != 0) {
            return error;
        }
    }
    if ((settings.flags & TTY32_LOW_LATENCY) != 0) {
        char name[PATH_MAX];
        const int error = linux_serial::enable_low_latency(fd, SYSFS_ROOT, sysfs_name(device, name) ? name : "");
        if (error != 0) {
            return error;
        }
    }
    return 0;
}

// Sleeps for `us` microseconds in the kernel, through signals.
void sleep_us(std::int64_t us) {
    if (us <= 0) {
        return;
    }
    timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int posix_open(port_io &io, const char *device) {
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    termios probe{};
    if (tcgetattr(fd, &probe) != 0) {
        error = errno;
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Another open description holds the device, in this process or
        // another; unlike TIOCEXCL this keeps out privileged processes too.
        error = errno == EWOULDBLOCK ? EBUSY : errno;
    } else if ((error = configure(fd, io.settings, is_pseudo_terminal(fd))) == 0 &&
               (error = apply_options(fd, device, io.settings)) == 0) {
        if (ioctl(fd, TIOCEXCL) != 0 || tcflush(fd, TCIOFLUSH) != 0) {
            error = errno;
            ioctl(fd, TIOCNXCL);
        }
    }
    if (error != 0) {
        close(fd);  // also releases the lock
        return error;
    }
    io.native = fd;
    io.no_line = is_pseudo_terminal(fd);
    // With TTY32_LINE_TIME a pseudo-terminal is run as a UART: once a write
    // has waited the bytes' time on the line, they have left, and a
    // transmit flush would find nothing to discard (the far end of a
    // virtual line running at the same rate has them on its wire; a far end
    // that has not read them holds them as received bytes, which no flush
    // of this end reaches on a real line either).
    io.drain_empties = !io.no_line || (io.settings.flags & TTY32_LINE_TIME) != 0;
    io.merge_flushes = true;
    return 0;
}

// The exclusive flag is cleared before closing, because another descriptor
// of the same terminal may keep it alive. The lock goes with the descriptor.
int posix_close(port_io &io) {
    const int fd = fd_of(io);
    ioctl(fd, TIOCNXCL);
    io.native = -1;
    return close(fd) == 0 || errno == EINTR ? 0 : errno;
}

std::int32_t posix_read(port_io &io, std::uint8_t *into, std::int32_t size) {
    for (;;) {
        const ssize_t got = read(fd_of(io), into, static_cast<std::size_t>(size));
        if (got > 0) {
            return static_cast<std::int32_t>(got);
        }
        if (got == 0) {
            return -EIO;  // hung up
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            return -errno;
        }
    }
}

// POLLHUP or POLLERR without POLLIN is a device that is gone: a pty whose
// other side closed, a terminal that was hung up. With POLLIN the bytes that
// arrived before are still read first.
std::int32_t posix_wait_readable(port_io &io, std::int32_t timeout_ms, std::intptr_t wake) {
    const int events = poll_one(fd_of(io), POLLIN, timeout_ms, static_cast<int>(wake));
    if (events < 0) {
        return events;
    }
    if ((events & WAKE_READY) != 0) {
        return WOKEN;
    }
    if ((events & POLLIN) != 0) {
        return 1;
    }
    if ((events & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return -EIO;
    }
    return 0;
}

std::int32_t posix_write(port_io &io, const std::uint8_t *data, std::int32_t size, std::int32_t timeout_ms) {
    const int fd = fd_of(io);
    const std::int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        const ssize_t put = write(fd, data, static_cast<std::size_t>(size));
        if (put > 0) {
            return static_cast<std::int32_t>(put);
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return -errno;
        }
        const std::int64_t left = deadline - now_ms();
        if (left <= 0) {
            return 0;
        }
        const int events = poll_one(fd, POLLOUT, static_cast<std::int32_t>(left));
        if (events < 0) {
            return events;
        }
        if (events == 0) {
            return 0;
        }
        if ((events & POLLOUT) == 0) {
            return -EIO;
        }
    }
}

// A pseudo-terminal has no line: the kernel took the bytes at once, and
// tcdrain would return at once, so it is not called. With TTY32_LINE_TIME
// the wait is the time the bytes need at the port's rate, as on a UART.
//
// A UART without flow control sends at its rate, so tcdrain ends within the
// time of what is queued. With RTS/CTS the far end may hold the line for
// ever; then the kernel's queue is watched until it empties or the time is
// up, sleeping for what it holds, and the few bytes of the UART's own FIFO
// are not waited for.
std::int32_t posix_drain(port_io &io, std::int64_t line_left_us, std::int32_t timeout_ms) {
    const int fd = fd_of(io);
    if (io.no_line) {
        if ((io.settings.flags & TTY32_LINE_TIME) == 0) {
            return 0;
        }
        const std::int64_t limit_us = static_cast<std::int64_t>(timeout_ms) * 1000;
        sleep_us(line_left_us < limit_us ? line_left_us : limit_us);
        return line_left_us <= limit_us ? 0 : 1;
    }
    if ((io.settings.flags & TTY32_FLOW_RTSCTS) == 0) {
        while (tcdrain(fd) != 0) {
            if (errno != EINTR) {
                return -errno;
            }
        }
        return 0;
    }
    const std::int64_t deadline = now_ms() + timeout_ms;
    const std::int64_t character_us = 1000000LL * bits_per_character(io.settings) / io.settings.baud + 1;
    for (;;) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0) {
            return -errno;
        }
        if (queued <= 0) {
            return 0;
        }
        const std::int64_t left_ms = deadline - now_ms();
        if (left_ms <= 0) {
            return 1;
        }
        const std::int64_t need_us = character_us * queued;
        sleep_us(need_us < left_ms * 1000 ? need_us : left_ms * 1000);
    }
}

std::int32_t posix_purge(port_io &io, queue_kind queue) {
    const int fd = fd_of(io);
    if (queue == queue_kind::receive) {
        // A receive flush that would find nothing is not asked for: it is
        // dearer than the count, because the kernel tells a pseudo-
        // terminal's far end of every flush, waking it. Bytes still on their
        // way into the kernel's queue count as arriving after the flush, as
        // those in a UART's own FIFO do.
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0) {
            return 0;
        }
    }
    const int which = queue == queue_kind::transmit ? TCOFLUSH : queue == queue_kind::receive ? TCIFLUSH : TCIOFLUSH;
    return tcflush(fd, which) == 0 ? 0 : -errno;
}

int posix_set_rs485(port_io &io, std::int32_t before_ms, std::int32_t after_ms, bool rx_during_tx) {
    return linux_serial::set_rs485(fd_of(io), before_ms, after_ms, rx_during_tx);
}

}  // namespace

std::int32_t latency_timer_of(const char *device) {
    char name[PATH_MAX];
    if (!sysfs_name(device, name)) {
        return -1;
    }
    return linux_serial::latency_timer(SYSFS_ROOT, name);
}

// The descriptor itself: poll() sees it readable while the kernel holds a
// byte, and on a hangup.
std::intptr_t posix_wait_handle(port_io &io) { return io.native; }

const backend LOCAL_BACKEND = {
    posix_open,  posix_close, posix_read,      posix_wait_readable, posix_write,
    posix_drain, posix_purge, posix_set_rs485, posix_wait_handle,
};

}  // namespace tty32
