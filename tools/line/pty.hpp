// Pseudo-terminals as serial lines: a pair in raw mode whose controlling
// side stands for the far end of the line and whose device a program opens
// like a serial port, and raw mode for a device opened without tty32.
// Failures throw std::system_error with the system's error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace klov::line {

// Puts a terminal into raw 8N1 mode without flow control: no echo, no
// translation, and reads that return what is there at once.
void make_raw(int fd);

// A pseudo-terminal pair, both sides raw, closed by the destructor.
class pty_pair {
public:
    // Opens the pair. The controlling side is non-blocking and, like the
    // device descriptor, not inherited by programs this process starts.
    pty_pair();
    ~pty_pair();
    pty_pair(pty_pair &&other) noexcept;
    pty_pair &operator=(pty_pair &&other) noexcept;
    pty_pair(const pty_pair &) = delete;
    pty_pair &operator=(const pty_pair &) = delete;

    // The far end of the line: what is written here arrives at the device.
    int controller() const { return controller_; }
    // A descriptor of the device held open by the pair. While it is open the
    // controlling side never reports a hangup, whoever else opens and closes
    // the device.
    int device_fd() const { return device_fd_; }
    // The device path (such as "/dev/pts/7") that programs open.
    const std::string &device() const { return device_; }

    // Closes the held device descriptor, so that the controlling side sees a
    // hangup once the last program closes the device.
    void release_device() noexcept;

    // Closes the controlling side, as when the far end of a line goes away
    // (an adapter pulled out): the device then reads as hung up.
    void close_controller() noexcept;

private:
    void close_all() noexcept;

    int controller_ = -1;
    int device_fd_ = -1;
    std::string device_;
};

// Opens a terminal device raw, non-blocking, not inherited.
int open_raw(const std::string &device);

// Writes every byte, waiting in poll() while a non-blocking descriptor is
// full; throws when the descriptor fails.
void write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace klov::line
