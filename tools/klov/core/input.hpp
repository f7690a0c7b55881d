// Reading a command's input file, or stdin for "-".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace klov::tool {

// "standard input" for "-", the file name otherwise: how messages name it.
std::string input_name(const std::string &file);

// The whole content of a file, or of stdin for "-". Throws usage_error
// naming the file when it cannot be read.
std::vector<std::uint8_t> read_input(const std::string &file);

// A file, or stdin for "-", read in pieces as its bytes arrive. A read
// waits in the kernel as long as the input has nothing (a pipe, a
// terminal); a stop request ends the wait (a parked wait).
class input_reader {
public:
    // Throws usage_error naming the file when it cannot be opened.
    explicit input_reader(const std::string &file);
    ~input_reader();
    input_reader(const input_reader &) = delete;
    input_reader &operator=(const input_reader &) = delete;

    // The next piece into chunk; false at the end of the input or after a
    // stop request. Throws
    // usage_error when a read fails.
    bool next(std::vector<std::uint8_t> &chunk);

    int fd() const { return fd_; }

private:
    std::string name_;
    int fd_ = -1;
    bool owned_ = false;
};

}  // namespace klov::tool
