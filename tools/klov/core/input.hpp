// Reading a command's input file, or stdin for "-".
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace klov::tool {

// "standard input" for "-", the file name otherwise: how messages name it.
inline std::string input_name(const std::string &file) { return file == "-" ? std::string("standard input") : file; }

// A file, or stdin for "-", read in pieces as its bytes arrive. A read
// waits in the kernel as long as the input has nothing (a pipe, a
// terminal); a stop request ends the wait (a parked wait), and no piece is
// read after one, so that an input that never ends (/dev/zero) stops too.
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

    // When the input is a terminal, such as a serial device, reads its
    // bytes as they came (raw bytes, --binary): without the line
    // discipline, which takes ETX (Ctrl-C) and other control characters
    // for signals, line editing and end of file, and turns CR into LF.
    // The terminal's settings are put back when the reader is done. On the
    // command's own controlling terminal Ctrl-C still stops it. Nothing for
    // other inputs, and nothing on systems without a line discipline.
    void read_terminal_raw();

private:
    struct saved_terminal;

    std::string name_;
    int fd_ = -1;
    bool owned_ = false;
    // On Windows, the read of a pipe or console, on a thread of its own
    // that the command's thread waits for beside the stop request (a read
    // there cannot be interrupted); unused on POSIX systems.
    struct waiting_read;
    std::shared_ptr<waiting_read> waiting_;
    std::unique_ptr<saved_terminal> saved_;
};

// Cuts bytes into lines as they arrive. At most max_line bytes of an
// unfinished line are held: a longer line is reported once, by its number,
// and its bytes are dropped up to its line feed, so that memory stays
// bounded whatever the input holds and every byte is looked at once.
class line_splitter {
public:
    explicit line_splitter(std::size_t max_line) : max_line_(max_line) {}

    // Calls on_line(text, number) for each complete line (text without its
    // line feed; number counts from 1) and on_overlong(number) for each line
    // longer than max_line, in the order of the input.
    template <typename Line, typename Overlong>
    void feed(std::span<const std::uint8_t> bytes, Line &&on_line, Overlong &&on_overlong) {
        const char *at = reinterpret_cast<const char *>(bytes.data());
        const char *const end = at + bytes.size();
        while (at < end) {
            const auto *nl = static_cast<const char *>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            const char *const stop = nl != nullptr ? nl : end;
            const auto length = static_cast<std::size_t>(stop - at);
            if (!skipping_ && held_.size() + length > max_line_) {
                skipping_ = true;
                held_.clear();
                on_overlong(number_ + 1);
            }
            if (nl == nullptr) {
                if (!skipping_) held_.append(at, length);
                return;
            }
            ++number_;
            if (skipping_) {
                skipping_ = false;
            } else if (held_.empty()) {
                on_line(std::string_view(at, length), number_);
            } else {
                held_.append(at, length);
                on_line(std::string_view(held_), number_);
                held_.clear();
            }
            at = nl + 1;
        }
    }

    // At the end of the input: the last line, when it has no line feed.
    template <typename Line>
    void finish(Line &&on_line) {
        if (!skipping_ && !held_.empty()) {
            ++number_;
            on_line(std::string_view(held_), number_);
        }
        held_.clear();
        skipping_ = false;
    }

private:
    std::size_t max_line_;
    std::string held_;
    std::size_t number_ = 0;
    bool skipping_ = false;
};

}  // namespace klov::tool
