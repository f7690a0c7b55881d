#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <climits>

#include "platform/platform.hpp"

namespace klov::platform {

bool path_exists(const char *path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

void append_to_file(const char *path, const char *bytes, std::size_t size) {
    // Text mode: the C runtime turns every line feed of the record into
    // CR LF, the one that ends the record and any 0x0A among the raw bytes
    // alike. The record goes out in one write between one open and one
    // close, so that records of several processes never interleave.
    const int fd = _open(path, _O_WRONLY | _O_APPEND | _O_CREAT | _O_TEXT, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        return;
    }
    const unsigned int count = size > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(size);
    [[maybe_unused]] const int written = _write(fd, bytes, count);
    _close(fd);
}

}  // namespace klov::platform
