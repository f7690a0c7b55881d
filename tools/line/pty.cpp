/*
 * Opens terminals in raw mode, either as a new pseudo-terminal pair or by device path, and writes
 * whole buffers to them. A pair owns two descriptors, with -1 marking one that is closed or moved
 * away, so each is closed once. When setup fails partway, the descriptors already open are closed
 * before the exception goes on.
 */
#include "pty.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <system_error>
#include <utility>

namespace klov::line {

namespace {

// Reads errno, so call it directly after the failed call, before anything can overwrite it.
[[noreturn]] void fail(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

// Reads the flags first because the set command replaces them all. get and set must belong
// together, as F_GETFD with F_SETFD.
void add_flag(int fd, int get, int set, int flag) {
    const int flags = fcntl(fd, get);
    if (flags < 0 || fcntl(fd, set, flags | flag) != 0) {
        fail("fcntl");
    }
}

}  // namespace

void make_raw(int fd) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        fail("tcgetattr");
    }
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    // With both at 0 a read does not wait for a first byte or a timer.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        fail("tcsetattr");
    }
}

pty_pair::pty_pair() {
    try {
        if (openpty(&controller_, &device_fd_, nullptr, nullptr, nullptr) != 0) {
            fail("openpty");
        }
        add_flag(controller_, F_GETFD, F_SETFD, FD_CLOEXEC);
        add_flag(device_fd_, F_GETFD, F_SETFD, FD_CLOEXEC);
        add_flag(controller_, F_GETFL, F_SETFL, O_NONBLOCK);
        make_raw(device_fd_);
        make_raw(controller_);
        std::array<char, 256> name{};
        const int error = ttyname_r(device_fd_, name.data(), name.size());
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), "ttyname_r");
        }
        device_ = name.data();
    } catch (...) {
        // The destructor does not run for a constructor that throws.
        close_all();
        throw;
    }
}

pty_pair::~pty_pair() { close_all(); }

pty_pair::pty_pair(pty_pair &&other) noexcept
    : controller_(std::exchange(other.controller_, -1)),
      device_fd_(std::exchange(other.device_fd_, -1)),
      device_(std::move(other.device_)) {}

pty_pair &pty_pair::operator=(pty_pair &&other) noexcept {
    if (this != &other) {
        // Frees this pair's own descriptors before they are overwritten, hence the self-assignment
        // check.
        close_all();
        controller_ = std::exchange(other.controller_, -1);
        device_fd_ = std::exchange(other.device_fd_, -1);
        device_ = std::move(other.device_);
    }
    return *this;
}

void pty_pair::release_device() noexcept {
    if (device_fd_ >= 0) {
        close(device_fd_);
        device_fd_ = -1;
    }
}

void pty_pair::close_controller() noexcept {
    if (controller_ >= 0) {
        close(controller_);
        controller_ = -1;
    }
}

void pty_pair::close_all() noexcept {
    release_device();
    close_controller();
}

int open_raw(const std::string &device) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "open " + device);
    }
    try {
        make_raw(fd);
    } catch (...) {
        close(fd);
        throw;
    }
    return fd;
}

// A write may take only part: of 10 bytes with 4 taken, the next round offers the last 6. The poll
// result is ignored, since the write is tried again after at most 100 ms anyway.
void write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t put = write(fd, bytes.data(), bytes.size());
        if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd entry{fd, POLLOUT, 0};
            poll(&entry, 1, 100);
            continue;
        }
        if (put < 0) {
            fail("write");
        }
        bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
}

}  // namespace klov::line
