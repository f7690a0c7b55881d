#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace klov::platform {

bool path_exists(const char *path) {
    struct stat info {};
    return stat(path, &info) == 0;
}

void append_to_file(const char *path, const char *bytes, std::size_t size) {
    // One open, one write of the whole record and one close: records of
    // several processes appending to one file never interleave. Line feeds
    // stay single LF.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    [[maybe_unused]] const ssize_t written = write(fd, bytes, size);
    close(fd);
}

}  // namespace klov::platform
