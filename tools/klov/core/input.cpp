/*
 * Reads a command's input, from a file or from stdin for "-", either whole into one vector or
 * piece by piece through a reader that holds the descriptor. Both ways refuse a directory before
 * reading and report trouble as usage_error with the input's name. Only the piecewise reader waits
 * in a parked wait and looks at the stop request; the whole read simply repeats an interrupted
 * call.
 */
#include "input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "errors.hpp"
#include "signals.hpp"

namespace klov::tool {

std::string input_name(const std::string &file) { return file == "-" ? std::string("standard input") : file; }

std::vector<std::uint8_t> read_input(const std::string &file) {
    const bool from_stdin = file == "-";
    const int fd = from_stdin ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string name = input_name(file);
    if (fd < 0) throw usage_error("cannot read " + name + ": " + error_text(errno));
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        if (!from_stdin) ::close(fd);
        throw usage_error("cannot read " + name + ": it is a directory");
    }
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 65536> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, so the read's error is kept first.
            const int error = errno;
            if (!from_stdin) ::close(fd);
            throw usage_error("cannot read " + name + ": " + error_text(error));
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    if (!from_stdin) ::close(fd);
    return bytes;
}

input_reader::input_reader(const std::string &file) : name_(input_name(file)) {
    owned_ = file != "-";
    fd_ = owned_ ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : STDIN_FILENO;
    if (fd_ < 0) throw usage_error("cannot read " + name_ + ": " + error_text(errno));
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        if (owned_) ::close(fd_);
        fd_ = -1;
        throw usage_error("cannot read " + name_ + ": it is a directory");
    }
}

input_reader::~input_reader() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

bool input_reader::next(std::vector<std::uint8_t> &chunk) {
    // Back to full size, since the previous call shrank chunk to what it had read.
    chunk.resize(65536);
    for (;;) {
        ssize_t n = 0;
        {
            const parked_wait parked;
            n = ::read(fd_, chunk.data(), chunk.size());
        }
        if (n < 0 && errno == EINTR) {
            // After a stop request chunk still has its full size but holds no input, so its
            // content counts only when next returns true.
            if (stop_requested()) return false;
            continue;
        }
        if (n < 0) throw usage_error("cannot read " + name_ + ": " + error_text(errno));
        // A read of 0 bytes is the end of the input: chunk becomes empty and the result is false.
        chunk.resize(static_cast<std::size_t>(n));
        return n > 0;
    }
}

}  // namespace klov::tool
