#include "input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "errors.hpp"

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

}  // namespace klov::tool
