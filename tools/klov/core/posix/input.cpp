#include "core/input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.hpp"
#include "core/signals.hpp"

namespace klov::tool {

std::string input_name(const std::string &file) { return file == "-" ? std::string("standard input") : file; }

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
    if (owned_ && fd_ >= 0) ::close(fd_);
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
        if (n < 0) throw usage_error("cannot read " + name_ + ": " + error_text(error));
        chunk.resize(static_cast<std::size_t>(n));
        return n > 0;
    }
}

}  // namespace klov::tool
