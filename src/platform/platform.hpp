// The operating-system seams of the library: the millisecond tick count, the
// local wall-clock time, and the path and file calls of the traffic log.
// Each platform has one source file per seam under posix/ or windows/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace klov::platform {

// A millisecond counter that counts up and wraps modulo 2^32.
std::uint32_t tick_ms();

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

// Appends size bytes to the file at path in one write, creating the file
// when it is missing; the platform's text mode applies to line feeds.
// Failures are silent: the log never changes what the caller does.
void append_to_file(const char *path, const char *bytes, std::size_t size);

}  // namespace klov::platform
