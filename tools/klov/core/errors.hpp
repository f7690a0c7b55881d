// How the tool reports trouble and which exit code each kind of trouble
// gives. A command throws usage_error for what it was given (an argument, a
// file, a device that cannot be opened) and failure for what went wrong
// while it ran (a device that went away); main prints one line for either.
#pragma once

#include <stdexcept>
#include <string>

namespace klov::tool {

inline constexpr int EXIT_OK = 0;
// An exchange failed, a device was lost, an input was read only in part, or
// a write to stdout or stderr failed.
inline constexpr int EXIT_FAILED = 1;
// Bad arguments, a missing or unreadable file, a device that cannot be
// opened.
inline constexpr int EXIT_USAGE = 2;
// A clean stop after SIGINT, SIGTERM or (for line and bus) SIGHUP: 128 plus
// the signal number, as shells report a program that the signal ended.
inline constexpr int EXIT_SIGINT = 130;
inline constexpr int EXIT_SIGTERM = 143;
inline constexpr int EXIT_SIGHUP = 129;

// Printed as "klov: error: <what>", exit code 2.
class usage_error : public std::runtime_error {
public:
    explicit usage_error(const std::string &what) : std::runtime_error(what) {}
};

// Printed as "klov: <what>", exit code 1; for example
// "/dev/ttyUSB0: device lost (Input/output error)".
class failure : public std::runtime_error {
public:
    explicit failure(const std::string &what) : std::runtime_error(what) {}
};

// The text of an errno value; "unknown error" for 0.
std::string error_text(int error);

}  // namespace klov::tool
