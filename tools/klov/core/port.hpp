// Opening a serial port by name for the length of a command, and waiting on
// it. Every command that talks on a port takes the same options through
// add_port_options and opens the port through serial_port, so the messages
// for a device that cannot be opened or that goes away read the same
// everywhere.
#pragma once

#include <CLI/CLI.hpp>

#include <cerrno>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "errors.hpp"
#include "line_mode.h"
#include "signals.hpp"

namespace klov::tool {

// The rates the port layer takes; a device may refuse some of them.
using tty32::BAUD_MAX;
using tty32::BAUD_MIN;

struct port_settings {
    std::string device;
    int baud = 9600;
    // Data bits, parity and stop bits, as in "8E1".
    std::string mode = "8N1";
    bool rs485 = false;
    // RS-485 turnaround: RTS raised this many ms before sending and
    // dropped this many after (--rs485-delays), and the receiver kept on
    // while sending (--rs485-rx-during-tx). Either implies RS-485 mode.
    std::optional<std::pair<int, int>> rs485_delays;
    bool rs485_rx_during_tx = false;
    bool low_latency = false;
};

// A check that a device name is not empty.
CLI::Validator port_name();

// --port (required), --baud, --mode, --rs485 (with --rs485-delays and
// --rs485-rx-during-tx) and --low-latency.
void add_port_options(CLI::App &sub, port_settings &settings);
// A word without an option in front (`klov master /dev/ttyUSB0 ...`):
// refused with a message that says to name the device with --port, instead
// of CLI11's "arguments were not expected".
void add_device_hint(CLI::App &sub, const std::string &command);
// --mode, --rs485 and --low-latency alone, for a command that names its
// device in its own way.
void add_line_options(CLI::App &sub, port_settings &settings);

// Why mode is not a line mode a port takes, or empty when it is one; then
// mode is written in upper case ("8e1" becomes "8E1"). Modes of fewer than
// 8 data bits are refused (see data_bits_problem).
std::string mode_problem(std::string &mode);

// Why a mode of data_bits data bits and character_bits bits a character
// cannot carry the protocol, or empty for 8 data bits: every byte of a
// packet, the check bytes too, takes all 8 bits, and a UART of 7 loses the
// top one. Names the 8-bit mode of the same character time, when one has it.
std::string data_bits_problem(int data_bits, int character_bits);

class serial_port {
public:
    // Opens the device; throws usage_error naming the device and the reason
    // when that fails.
    explicit serial_port(const port_settings &settings);
    ~serial_port();
    serial_port(const serial_port &) = delete;
    serial_port &operator=(const serial_port &) = delete;

    std::int32_t id() const { return id_; }
    // See paced_line_baud: set when the port's writes take the line's time.
    std::optional<std::int64_t> line_baud() const { return line_baud_; }
    // For -v: one line on stderr saying that writes take the line's time,
    // when they do.
    void note_line_time() const;
    const std::string &device() const { return device_; }

    // Waits in the kernel until input is queued or timeout_ms has passed and
    // returns the number of queued bytes. A parked wait: a stop request
    // during it ends a command that has a stop_finisher. Throws failure
    // ("<device>: device lost (...)") when the device is gone.
    std::int32_t wait_input(std::int32_t timeout_ms) const;

    // Runs wait(), a wait of the port layer or the library on this port
    // that gives -1 when the device is lost, as a parked wait, and throws
    // failure as wait_input does when it gives -1.
    template <typename Wait>
    std::int32_t parked(Wait wait) const {
        std::int32_t queued = 0;
        int error = 0;
        {
            const parked_wait parking;
            errno = 0;
            queued = wait();
            error = errno;
        }
        if (queued < 0) throw_lost(error);
        return queued;
    }

    // Throws failure when the device is gone, as a port call that returned
    // -1 reported; error is the errno it left.
    [[noreturn]] void throw_lost(int error) const;

private:
    std::int32_t id_ = -1;
    std::string device_;
    std::optional<std::int64_t> line_baud_;
};

// A device that cannot be opened: the message, and the errno of the open.
class open_failed : public usage_error {
public:
    open_failed(const std::string &what, int error) : usage_error(what), error_(error) {}
    int error() const { return error_; }

private:
    int error_;
};

// Opens settings.device without throwing: the port identifier, or -1 with
// the message that serial_port would throw in problem.
std::int32_t open_port(const port_settings &settings, std::string &problem, int &error);

// The baud rate of the paced virtual line (klov line --baud, klov bus
// --baud) whose link settings.device names, or nothing for any other
// device. A pseudo-terminal takes written bytes at once; a port opened on
// such a link waits the bytes' time on the line after each write
// (TTY32_LINE_TIME), as a UART does, so that the master's reply timer
// counts from the end of transmission there too. An unpaced line's writes
// take no time.
std::optional<std::int64_t> paced_line_baud(const port_settings &settings);

// Why the port's settings would not work on the device the paced line
// stands for (another rate or character length: a UART would garble every
// byte), or empty. A virtual line carries the bytes whatever the settings,
// so the tools warn instead of failing.
std::string paced_line_mismatch(const port_settings &settings);

}  // namespace klov::tool
