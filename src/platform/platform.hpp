// The operating-system seams of the library: the millisecond tick count, the
// local wall-clock time, the path and file calls of the traffic log, and a
// line's wake handle.
// Each platform has one source file per seam under posix/ or windows/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace klov::platform {

// A millisecond counter that counts up and wraps modulo 2^32.
std::uint32_t tick_ms();

// Sleeps in the kernel for about ms milliseconds (a signal may end it
// earlier). For waits that must not spin while they poll.
void sleep_ms(std::uint32_t ms);

struct wall_time {
    int hour;
    int minute;
    int second;
    int millisecond;
};

// The local wall-clock time, to the millisecond.
wall_time local_time();

// The traffic log's directory and file. The log is on while the directory
// exists.
const char *log_directory();
const char *log_file();

// True when something exists at path.
bool path_exists(const char *path);

// An open log file: an operating-system handle, or NO_LOG_FILE.
using log_handle = std::intptr_t;
inline constexpr log_handle NO_LOG_FILE = -1;

// Opens the log file at path for appending, creating it when missing (on
// POSIX with mode 0664 less the umask; in a setgid directory the owner and
// the group may always read and write it). Only a regular file of its own is taken: a symbolic link
// or reparse point, a FIFO, a device, a directory or a file with a second
// name (a hard link to a file elsewhere) gives NO_LOG_FILE, and nothing is
// written to it. Never waits: a FIFO without a reader is refused at once.
log_handle open_log_file(const char *path);

// One write of the bytes at the end of the log file; the platform's text
// mode applies to line feeds. Returns how many of the bytes it took: fewer
// than size after a short write, 0 when the disk is full or the write fails.
std::size_t write_to_log(log_handle file, const char *bytes, std::size_t size);

void close_log_file(log_handle file);

// A handle that one thread sets and a wait on another thread sees at once:
// an eventfd (or a pipe) on POSIX, a manual-reset event on Windows. wait is
// what a wait is given; signal is what is set (the same handle except for a
// pipe's two ends).
using os_handle = std::intptr_t;
inline constexpr os_handle NO_HANDLE = -1;
struct wake_handle {
    os_handle wait = NO_HANDLE;
    os_handle signal = NO_HANDLE;
};

// Makes one. False when the system has none to give (descriptors run out).
bool wake_open(wake_handle &wake);
// Makes its wait ready; safe from any thread, and from a signal handler on
// POSIX.
void wake_set(os_handle signal);
// Makes its wait not ready again.
void wake_reset(os_handle wait);
void wake_close(wake_handle &wake);

// Waits in the kernel at most timeout_ms until handle is ready to read (a
// descriptor on POSIX, a waitable handle on Windows) or, unless NO_HANDLE,
// wake is. 1 handle ready, 2 woken, 0 when the time passed, -1 when the
// handle cannot be waited on.
std::int32_t wait_ready(os_handle handle, os_handle wake, std::int32_t timeout_ms);

}  // namespace klov::platform
