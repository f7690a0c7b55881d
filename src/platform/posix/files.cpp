#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/platform.hpp"

namespace klov::platform {

bool path_exists(const char *path) {
    struct stat info {};
    return stat(path, &info) == 0;
}

namespace {

// Whether the directory that holds path has its setgid bit set.
bool in_setgid_directory(const char *path) {
    const char *const slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return false;
    }
    char directory[PATH_MAX];
    const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (length >= sizeof directory) {
        return false;
    }
    std::memcpy(directory, path, length);
    directory[length] = '\0';
    struct stat info {};
    return stat(directory, &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_ISGID) != 0;
}

}  // namespace

log_handle open_log_file(const char *path) {
    // O_NOFOLLOW: a symbolic link at the name is refused rather than
    // followed, so whoever can write the log directory cannot point the log
    // of a privileged process at another file. O_NONBLOCK: a FIFO without a
    // reader fails at once instead of waiting for one. O_APPEND: records of
    // several processes appending to one file never overwrite each other.
    constexpr int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    // A new file gets 0664 less the umask: the group may write it when the
    // umask lets it (002), and others never may, whatever the umask.
    int fd = open(path, flags | O_CREAT | O_EXCL, 0664);
    const bool created = fd >= 0;
    if (!created && errno == EEXIST) {
        fd = open(path, flags);
    }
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
    // A setgid directory is one a group shares (install -d -m 2770 -g
    // GROUP): the file takes the directory's group, and its owner and group
    // may both write it whatever the umask of the process that made it, so
    // that every member's records get in. Another member that opens the
    // file between its creation and this change is refused that once.
    if (created && in_setgid_directory(path)) {
        fchmod(fd, (info.st_mode & 07777) | S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP);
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
