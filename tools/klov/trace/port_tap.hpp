// A tap on an open port: tty32 shows it every run of bytes the port takes
// from the device and every run it hands to the device, and the tap keeps
// each run with its time until the command takes them. It only copies and
// time-stamps: it runs inside the library's port calls, which must not wait
// for anything the command does (printing above all). The runs are guarded
// by a mutex, held only to append or to take them: the library may run on
// another thread of the command (the master's initialize), and a stop during
// a wait ends the command on the core's thread while the port may still be
// reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tty32.h"

namespace klov::tool {

class port_tap {
public:
    using clock = std::chrono::steady_clock;

    // Direction of a run, as tty32 names it.
    enum class direction { received = TTY32_RECEIVED, sent = TTY32_SENT };

    struct run {
        std::int64_t time_us = 0;  // since the tap's start
        direction way = direction::received;
        std::vector<std::uint8_t> bytes;
    };

    explicit port_tap(clock::time_point start) : start_(start) {}
    ~port_tap() { detach(); }
    port_tap(const port_tap &) = delete;
    port_tap &operator=(const port_tap &) = delete;

    // Taps an open port (a port opened again after a loss is tapped again).
    void attach(std::int32_t port);
    // Leaves the port alone; a closed port has forgotten the tap already.
    void detach();

    // The runs seen since the last call, oldest first.
    std::vector<run> take();

    clock::time_point start() const { return start_; }

private:
    // noexcept: it is called from C code, which an exception must not cross
    // (a failed copy ends the program instead).
    static void TTY32_CALL observe(void *context, std::int32_t way, const std::uint8_t *bytes,
                                   std::int32_t count) noexcept;

    clock::time_point start_;
    std::int32_t port_ = -1;
    std::mutex mutex_;
    std::vector<run> runs_;
};

}  // namespace klov::tool
