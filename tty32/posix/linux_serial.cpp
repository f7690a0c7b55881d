// Linux serial extras: see linux_serial.h. This file includes the kernel's
// terminal headers and none of glibc's.
#include "linux_serial.h"

#if defined(__linux__)

#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace tty32::linux_serial {
namespace {

// The paths where sysfs shows a tty's latency timer: the device of the tty
// class (FTDI adapters), and the usb-serial bus.
constexpr const char *LATENCY_PATHS[] = {
    "%s/class/tty/%s/device/latency_timer",
    "%s/bus/usb-serial/devices/%s/latency_timer",
};

constexpr std::size_t PATH_SIZE = 512;

// The first latency timer file of the device that exists, into `path`.
bool find_latency_file(const char *sysfs_root, const char *tty_name, char (&path)[PATH_SIZE]) {
    // The name has to be a single path component, because it is pasted into the patterns; a slash
    // would point the path at another place in the tree.
    if (sysfs_root == nullptr || tty_name == nullptr || tty_name[0] == '\0' || std::strchr(tty_name, '/') != nullptr) {
        return false;
    }
    for (const char *pattern : LATENCY_PATHS) {
        const int length = std::snprintf(path, PATH_SIZE, pattern, sysfs_root, tty_name);
        // snprintf() returns the length it needed, so a value of PATH_SIZE or more means the path
        // was cut. Such a path is skipped, as it could name a different file.
        if (length > 0 && static_cast<std::size_t>(length) < PATH_SIZE && access(path, F_OK) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int set_rate(int fd, std::int32_t baud) {
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        return errno;
    }
    // The rate bits for output and input are both cleared first, since old bits left in place
    // would mix with BOTHER. BOTHER makes the kernel take the plain numbers in c_ispeed and
    // c_ospeed instead of a coded rate.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = static_cast<speed_t>(baud);
    tio.c_ospeed = static_cast<speed_t>(baud);
    if (ioctl(fd, TCSETS2, &tio) != 0) {
        return errno;
    }
    const std::int32_t applied = rate(fd);
    if (applied < 0) {
        return errno;
    }
    // A driver takes the nearest rate its clock divides to.
    const std::int64_t off = static_cast<std::int64_t>(applied) - baud;
    // Off by more than one fiftieth, that is 2 %, is refused. For 250000 asked, 245000 passes
    // (5000 * 50 equals 250000) and 244999 fails (250050 is more). The 64-bit type keeps the
    // product from overflowing at high rates.
    if ((off < 0 ? -off : off) * 50 > baud) {
        return EINVAL;
    }
    return 0;
}

// Reports the output rate only. On failure errno is left as ioctl() set it, and set_rate() returns
// that value.
std::int32_t rate(int fd) {
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        return -1;
    }
    return static_cast<std::int32_t>(tio.c_ospeed);
}

int enable_rs485(int fd) { return set_rs485(fd, 0, 0, false); }

int set_rs485(int fd, std::int32_t before_ms, std::int32_t after_ms, bool rx_during_tx) {
    serial_rs485 rs485{};
    // The structure starts zeroed and replaces the driver's whole RS-485 setting, so options from
    // an earlier call do not carry over.
    rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    if (rx_during_tx) rs485.flags |= SER_RS485_RX_DURING_TX;
    rs485.delay_rts_before_send = static_cast<__u32>(before_ms);
    rs485.delay_rts_after_send = static_cast<__u32>(after_ms);
    if (ioctl(fd, TIOCSRS485, &rs485) != 0) {
        return errno;
    }
    return 0;
}

int enable_low_latency(int fd, const char *sysfs_root, const char *tty_name) {
    bool took = false;
    serial_struct serial{};
    // The current settings are read first and written back with one flag added, because
    // TIOCSSERIAL sets the other fields too.
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        took = ioctl(fd, TIOCSSERIAL, &serial) == 0;
    }
    char path[PATH_SIZE];
    // The path only tells whether a timer file exists; set_latency_timer() looks it up again.
    // Without one, the driver flag alone decides the result.
    if (!find_latency_file(sysfs_root, tty_name, path)) {
        return took ? 0 : ENOTTY;
    }
    const int error = set_latency_timer(sysfs_root, tty_name, 1);
    // A failed write to the timer is reported only when the driver flag did not take either.
    return took ? 0 : error;
}

std::int32_t latency_timer(const char *sysfs_root, const char *tty_name) {
    char path[PATH_SIZE];
    if (!find_latency_file(sysfs_root, tty_name, path)) {
        errno = ENOENT;
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char text[16] = {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    // close() may change errno, so the value from read() is saved before it.
    const int saved = errno;
    close(fd);
    if (got <= 0) {
        errno = got < 0 ? saved : EIO;
        return -1;
    }
    std::int32_t ms = 0;
    ssize_t i = 0;
    // Parsing stops at the first character that is not a digit, such as the newline: "16\n" gives
    // 1, then 16. The bound on ms ends the loop at 999999 at most, well inside 32 bits.
    for (; i < got && text[i] >= '0' && text[i] <= '9' && ms < 100000; ++i) {
        ms = ms * 10 + (text[i] - '0');
    }
    // No leading digit means the file held no number, which must not pass for a timer of 0 ms.
    if (i == 0) {
        errno = EIO;
        return -1;
    }
    return ms;
}

int set_latency_timer(const char *sysfs_root, const char *tty_name, std::int32_t ms) {
    char path[PATH_SIZE];
    if (!find_latency_file(sysfs_root, tty_name, path)) {
        return ENOENT;
    }
    char text[16];
    // The longest 32-bit number has 11 characters with its sign; with the newline and the
    // terminator that makes 13, so the text fits.
    const int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(ms));
    const int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const ssize_t put = write(fd, text, static_cast<std::size_t>(length));
    // Worked out before close(), which may change errno. A short write counts as EIO, since only
    // part of the number went out.
    const int error = put == length ? 0 : (put < 0 ? errno : EIO);
    close(fd);
    return error;
}

}  // namespace tty32::linux_serial

#else  // not Linux: none of it exists

#include <errno.h>

namespace tty32::linux_serial {
// These stand-alone versions let serial.cpp call the functions without platform checks of its own.
// Options that need them fail with ENOTTY, which makes the open fail, and a latency timer is
// reported as absent.
int set_rate(int, std::int32_t) { return ENOTTY; }
std::int32_t rate(int) { return -1; }
int enable_rs485(int) { return ENOTTY; }
int set_rs485(int, std::int32_t, std::int32_t, bool) { return ENOTTY; }
int enable_low_latency(int, const char *, const char *) { return ENOTTY; }
std::int32_t latency_timer(const char *, const char *) {
    errno = ENOENT;
    return -1;
}
int set_latency_timer(const char *, const char *, std::int32_t) { return ENOENT; }
}  // namespace tty32::linux_serial

#endif
