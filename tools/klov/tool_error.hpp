// How the tool reports trouble: a UsageError is a problem with what it was
// given (an argument, a file, a device), printed as one line on stderr with
// exit code 2.
#pragma once

#include <stdexcept>
#include <string>

namespace klov::tool {

inline constexpr int kExitOk = 0;
// An exchange failed, or the input was read only in part.
inline constexpr int kExitFailed = 1;
// Bad arguments, a missing or unreadable file, a device that cannot be
// opened.
inline constexpr int kExitUsage = 2;

class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string &what) : std::runtime_error(what) {}
};

// Writes one line to stdout and flushes it, so that a reader on a pipe sees
// every line as it happens.
void say(const std::string &line);

}  // namespace klov::tool
