// Capture files on Windows: opened by their UTF-8 name in binary. A named
// pipe that Wireshark reads is written like a file; Windows has no SIGPIPE,
// and a reader that has gone fails the write with EPIPE.
#include "capture_file.hpp"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/windows/text.hpp"

namespace klov::monitor {

int open_capture_file(const std::string &path) {
    return ::_wopen(klov::tool::wide_text(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}

void close_capture_file(int fd) { ::_close(fd); }

int write_capture(int fd, std::span<const std::uint8_t> bytes, const std::function<bool()> &) {
    while (!bytes.empty()) {
        const int n = ::_write(fd, bytes.data(), static_cast<unsigned>(bytes.size()));
        if (n <= 0) return n < 0 ? errno : EIO;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace klov::monitor
