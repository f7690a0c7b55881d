#include "core/input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.hpp"
#include "core/signals.hpp"

namespace klov::tool {

struct input_reader::saved_terminal {
    termios settings{};
};

input_reader::input_reader(const std::string &file) : name_(input_name(file)) {
    owned_ = file != "-";
    fd_ = owned_ ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : STDIN_FILENO;
    if (fd_ < 0) throw usage_error("cannot read " + name_ + ": " + error_text(errno));
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
        if (owned_) ::close(fd_);
        fd_ = -1;
        throw usage_error("cannot read " + name_ + ": it is a directory");
    }
}

input_reader::~input_reader() {
    if (saved_) ::tcsetattr(fd_, TCSANOW, &saved_->settings);
    if (owned_ && fd_ >= 0) ::close(fd_);
}

void input_reader::read_terminal_raw() {
    termios settings{};
    if (saved_ || ::tcgetattr(fd_, &settings) != 0) return;
    auto saved = std::make_unique<saved_terminal>();
    saved->settings = settings;
    // The rate and the character size are the device's (stty -F DEVICE
    // 9600); only the processing of the bytes is switched off.
    const bool controlling = ::tcgetpgrp(fd_) >= 0;
    cfmakeraw(&settings);
    if (controlling) settings.c_lflag |= ISIG;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &settings) != 0) {
        throw usage_error("cannot read " + name_ + " as raw bytes: its terminal settings cannot be changed (" +
                          error_text(errno) + "); set them with stty -F " + name_ + " raw -echo first");
    }
    saved_ = std::move(saved);
}

bool input_reader::next(std::vector<std::uint8_t> &chunk) {
    chunk.resize(65536);
    for (;;) {
        if (stop_requested()) {
            chunk.clear();
            return false;
        }
        ssize_t n = 0;
        int error = 0;
        {
            const parked_wait parked;
            // The stop descriptor ends the wait of a pipe or a terminal that
            // has nothing, even for a stop that came just before it.
            pollfd waits[2] = {{fd_, POLLIN, 0}, {stop_descriptor(), POLLIN, 0}};
            const int ready = ::poll(waits, 2, -1);
            if (ready < 0) {
                n = -1;
                error = errno;
            } else if ((waits[1].revents & POLLIN) != 0) {
                n = -1;
                error = EINTR;
            } else {
                n = ::read(fd_, chunk.data(), chunk.size());
                error = errno;
            }
        }
        if (n < 0 && error == EINTR) continue;
        // A serial device read raw ends only when it goes away (a USB adapter
        // pulled, the other side of a pseudo-terminal closed): its hang-up
        // reads as the end of the input, or fails with EIO. That is a lost
        // device, exit 1, not an input read to its end.
        if (saved_ && (n == 0 || error == EIO)) throw failure(name_ + ": device lost (" + error_text(EIO) + ")");
        if (n < 0) throw usage_error("cannot read " + name_ + ": " + error_text(error));
        chunk.resize(static_cast<std::size_t>(n));
        return n > 0;
    }
}

}  // namespace klov::tool
