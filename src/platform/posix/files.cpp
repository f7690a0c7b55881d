#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace klov::platform {

bool path_exists(const char *path) {
    struct stat info {};
    return stat(path, &info) == 0;
}

log_handle open_log_file(const char *path) {
    // O_NOFOLLOW: a symbolic link at the name is refused rather than
    // followed, so whoever can write the log directory cannot point the log
    // of a privileged process at another file. O_NONBLOCK: a FIFO without a
    // reader fails at once instead of waiting for one. O_APPEND: records of
    // several processes appending to one file never overwrite each other.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        return NO_LOG_FILE;
    }
    // Only a regular file with this one name is written: a FIFO with a
    // reader, a device, or a hard link to a file elsewhere gets nothing.
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        close(fd);
        return NO_LOG_FILE;
    }
    return fd;
}

std::size_t write_to_log(log_handle file, const char *bytes, std::size_t size) {
    // Line feeds stay single LF. A write interrupted by a signal before it
    // wrote anything is made again.
    for (;;) {
        const ssize_t n = write(static_cast<int>(file), bytes, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return 0;
        }
    }
}

void close_log_file(log_handle file) { close(static_cast<int>(file)); }

}  // namespace klov::platform
