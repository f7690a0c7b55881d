// Pseudo-terminal helpers for the benchmarks: a pair whose controlling side
// stands for the far end of a serial line, and raw mode for descriptors
// that a reference opens without tty32.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace klov::bench {

[[noreturn]] inline void fail(const char *what) {
    std::perror(what);
    std::exit(1);
}

struct PtyPair {
    int controller = -1;  // the far end: what is written here arrives at the device
    std::string device;   // the terminal device path, opened like a serial port
};

inline PtyPair open_pty() {
    PtyPair pair;
    pair.controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pair.controller < 0 || grantpt(pair.controller) != 0 || unlockpt(pair.controller) != 0) {
        fail("posix_openpt");
    }
    std::array<char, 128> name{};
    if (ptsname_r(pair.controller, name.data(), name.size()) != 0) {
        fail("ptsname_r");
    }
    pair.device = name.data();
    return pair;
}

// Raw 8N1 without flow control, reads that return at once.
inline void make_raw(int fd) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        fail("tcgetattr");
    }
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        fail("tcsetattr");
    }
}

inline int open_raw(const std::string &device) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail("open");
    }
    make_raw(fd);
    return fd;
}

inline void write_all(int fd, const std::uint8_t *data, std::size_t count) {
    while (count > 0) {
        const ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EAGAIN) {
            pollfd entry{fd, POLLOUT, 0};
            poll(&entry, 1, 100);
            continue;
        }
        if (n < 0) {
            fail("write");
        }
        data += n;
        count -= static_cast<std::size_t>(n);
    }
}

}  // namespace klov::bench
