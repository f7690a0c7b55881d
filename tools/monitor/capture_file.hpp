// The files that captures are written to, as the operating system has them
// (posix/capture_file.cpp, windows/capture_file.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace klov::monitor {

// Opens path for a capture: created or emptied, written as bytes (no line
// end translation), and a FIFO without waiting for its reader. The
// descriptor, or -1 with errno set.
int open_capture_file(const std::string &path);
void close_capture_file(int fd);

// How long one wait for a full FIFO lasts before keep_waiting is asked again.
inline constexpr int CAPTURE_WAIT_STEP_MS = 20;

// Writes all of bytes to fd. A FIFO whose reader does not keep up is
// waited for in the kernel, in steps of at most CAPTURE_WAIT_STEP_MS, as
// long as keep_waiting() is true, then the write fails with EAGAIN; a
// reader that has gone gives EPIPE, without SIGPIPE ending the process. 0
// when all was written, otherwise the errno of the failure.
int write_capture(int fd, std::span<const std::uint8_t> bytes, const std::function<bool()> &keep_waiting);

}  // namespace klov::monitor
