// The traffic log on POSIX systems: its write problems, and inotify for
// --follow.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/errors.hpp"
#include "core/log_file.hpp"
#include "core/signals.hpp"

namespace klov::tool {

// Looks at the file afresh, and the first check that fails gives the reason; lstat judges a
// symbolic link itself, so a link counts as not regular.
std::string log_write_problem(const std::string &file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return error_text(errno);
    if (!S_ISREG(info.st_mode)) return "it is not a regular file";
    if (info.st_nlink != 1) return "it has a second name (a hard link)";
    // Without O_CREAT or O_TRUNC the probe leaves the log's contents alone.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // The text is made before close, which may change errno.
    const std::string why = fd < 0 ? error_text(errno) : "a write fell short: the disk may be full";
    if (fd >= 0) ::close(fd);
    return why;
}

std::string logging_switch_help(const std::string &directory) {
    return "The library logs only while the directory " + directory +
           " exists. To let unprivileged programs log without a\n"
           "world-writable directory: groupadd klovlog; install -d -m 2770 -g klovlog " +
           directory + ";\nadd the programs' users to the group.\n";
}

std::string logging_elsewhere_hint() { return ", or build the library with -DKLOV_LOG_DIR=DIR to log elsewhere"; }

struct file_change_wait::watch {
    int fd = -1;
};

file_change_wait::file_change_wait(const std::string &file) : watch_(std::make_unique<watch>()) {
    watch_->fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // For "-", or when the watch cannot be added, no event comes and wait() runs to its time
    // limit.
    if (watch_->fd >= 0 && file != "-") ::inotify_add_watch(watch_->fd, file.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
}

file_change_wait::~file_change_wait() {
    if (watch_->fd >= 0) ::close(watch_->fd);
}

void file_change_wait::wait(int max_ms) {
    {
        const parked_wait parked;
        // Without a descriptor the count is 0, and poll is a plain sleep of max_ms.
        pollfd entry{watch_->fd, POLLIN, 0};
        ::poll(&entry, watch_->fd >= 0 ? 1 : 0, max_ms);
    }
    // Empties the queue, since an event left in it would end the next wait at once; the
    // non-blocking read fails when nothing is left.
    std::array<char, 4096> events{};
    while (watch_->fd >= 0 && ::read(watch_->fd, events.data(), events.size()) > 0) {
    }
}

}  // namespace klov::tool
