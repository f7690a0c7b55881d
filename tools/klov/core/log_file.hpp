// What `klov log` asks of the operating system about the traffic log
// (posix/log_file.cpp, windows/log_file.cpp).
#pragma once

#include <memory>
#include <string>

namespace klov::tool {

// Why file, the traffic log, does not take records, as far as can be told:
// it is missing, no regular file, has a second name, cannot be opened for
// appending, or (when it opens) a write fell short.
std::string log_write_problem(const std::string &file);

// How an administrator switches logging on for every program of the
// machine, for klov log --help.
std::string logging_switch_help(const std::string &directory);

// How else logging can be had, after the word that it is off: on POSIX
// systems a library built for another directory; nothing on Windows, whose
// library logs to C:\QXLOG\KLOV only.
std::string logging_elsewhere_hint();

// Waits for a file to change, for --follow. Each wait is a parked wait in
// the kernel that ends when the file (or its directory) changes, a stop is
// requested or its bound passes, so a file whose changes cannot be watched
// is looked at once per bound.
class file_change_wait {
public:
    // file "-" is standard input, which is not watched.
    explicit file_change_wait(const std::string &file);
    ~file_change_wait();
    file_change_wait(const file_change_wait &) = delete;
    file_change_wait &operator=(const file_change_wait &) = delete;

    void wait(int max_ms);

private:
    struct watch;
    std::unique_ptr<watch> watch_;
};

}  // namespace klov::tool
