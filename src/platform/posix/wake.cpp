#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <chrono>
#include <climits>
#include <cstdint>

#include "platform/platform.hpp"

namespace klov::platform {

namespace {

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool wake_open(wake_handle &wake) {
#if defined(__linux__)
    // One descriptor for both ends; closed across exec, never blocking.
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    wake.wait = fd;
    wake.signal = fd;
#else
    int ends[2];
    if (pipe(ends) != 0) {
        return false;
    }
    for (const int fd : ends) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    wake.wait = ends[0];
    wake.signal = ends[1];
#endif
    return true;
}

void wake_set(os_handle signal) {
    // A full counter or pipe is already ready: the failed write changes
    // nothing a wait would see.
#if defined(__linux__)
    const std::uint64_t one = 1;
    while (write(static_cast<int>(signal), &one, sizeof one) < 0 && errno == EINTR) {
    }
#else
    const char one = 1;
    while (write(static_cast<int>(signal), &one, 1) < 0 && errno == EINTR) {
    }
#endif
}

void wake_reset(os_handle wait) {
    // An eventfd is emptied by one read; a pipe is read until it is empty
    // (each wake adds one byte, and the pipe holds a bounded number).
    char drained[64];
    for (int i = 0; i < 1024; ++i) {
        const ssize_t got = read(static_cast<int>(wait), drained, sizeof drained);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < static_cast<ssize_t>(sizeof drained)) {
            break;
        }
    }
}

void wake_close(wake_handle &wake) {
    if (wake.wait != NO_HANDLE) {
        close(static_cast<int>(wake.wait));
    }
    if (wake.signal != NO_HANDLE && wake.signal != wake.wait) {
        close(static_cast<int>(wake.signal));
    }
    wake = wake_handle{};
}

std::int32_t wait_ready(os_handle handle, os_handle wake, std::int32_t timeout_ms) {
    const std::int64_t deadline = now_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        pollfd entries[2] = {{static_cast<int>(handle), POLLIN, 0}, {static_cast<int>(wake), POLLIN, 0}};
        const std::int64_t left = deadline - now_ms();
        const int ready = poll(entries, wake == NO_HANDLE ? 1 : 2, static_cast<int>(left < 0 ? 0 : left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || (entries[0].revents & POLLNVAL) != 0) {
            return -1;
        }
        if (ready == 0) {
            return 0;
        }
        // A hangup or an error counts as ready: the transport's next call
        // reports it.
        return entries[0].revents != 0 ? 1 : 2;
    }
}

}  // namespace klov::platform
