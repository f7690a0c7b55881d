#include "capture_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace klov::monitor {

int open_capture_file(const std::string &path) {
    // Non-blocking: a FIFO that no program reads yet fails at once (ENXIO)
    // instead of holding the command up, and one whose reader stalls is
    // waited for with a bound (write_capture).
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
}

void close_capture_file(int fd) { ::close(fd); }

int write_capture(int fd, std::span<const std::uint8_t> bytes, const std::function<bool()> &keep_waiting) {
    // A FIFO whose reader went away (Wireshark reading a live capture was
    // closed) must not end the command with SIGPIPE: the signal is held back
    // on this thread while it writes, and one the write raised is taken, so
    // that the write fails with EPIPE and the capture alone stops.
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    // With the file open non-blocking, a full FIFO is waited for in the
    // kernel in bounded steps, as long as the caller says, and then the
    // capture stops (EAGAIN). A regular file never makes a write wait.
    int error = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!keep_waiting()) {
                error = EAGAIN;
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, CAPTURE_WAIT_STEP_MS);
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    if (error == EPIPE && !sigismember(&before, SIGPIPE)) {
        const timespec now{};
        sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return error;
}

}  // namespace klov::monitor
