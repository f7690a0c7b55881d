#include "log.hpp"

#include <unistd.h>

#include <cerrno>

namespace klov::gateway {

void say(const std::string &line) {
    // One write per line, so that lines of two threads never mix.
    const std::string text = "klov-gateway: " + line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace klov::gateway
