// A tap on an open port and on the library's line over it: tty32 shows it
// every run of bytes the port takes from the device and every run it hands
// to the device, the line's observer every decision of the library (frame
// sent with its retransmission count, frame taken as new, repeat,
// initialize, dropped and why), and the tap keeps both in the one order in
// which they happened, each with its time, until the command takes them.
// It only copies and time-stamps: it runs inside the library's calls, which
// must not wait for anything the command does (printing above all). The
// items are guarded by a mutex, held only to append or to take them: a stop
// during a wait ends the command on the core's thread while the port may
// still be reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "klov32.h"
#include "traffic_way.hpp"
#include "tty32.h"

namespace klov::tool {

class port_tap {
public:
    using clock = std::chrono::steady_clock;

    // Which way a run went, as tty32 tells it.
    using direction = traffic_way;

    // What the library told of one event (klov_event without the frame,
    // which is valid during the observer's call only).
    struct decision {
        std::int32_t kind = 0;
        std::int32_t reason = KLOV_ERR_NONE;
        std::int32_t address = -1;
        std::int32_t type = -1;
        std::int32_t sequence = -1;
        std::int32_t attempt = 0;
        // The length of the frame concerned (0 when there is none).
        std::int32_t frame_length = 0;
    };

    // A run of bytes, or (with event set) a decision of the library, which
    // has no bytes.
    struct run {
        std::int64_t time_us = 0;  // since the tap's start
        direction way = direction::received;
        std::vector<std::uint8_t> bytes;
        std::optional<decision> event;
    };

    explicit port_tap(clock::time_point start) : start_(start) {}
    ~port_tap() { detach(); }
    port_tap(const port_tap &) = delete;
    port_tap &operator=(const port_tap &) = delete;

    // Taps an open port (a port opened again after a loss is tapped again).
    void attach(std::int32_t port);
    // Takes the events of a line (its observer); the line must outlive the
    // tap or be observed by another before it is freed.
    void observe_line(klov_line *line);
    // Leaves the port alone; a closed port has forgotten the tap already.
    void detach();

    // What the port and the line did, as their observers tell it.
    void note_run(direction way, std::span<const std::uint8_t> bytes);
    void note_event(const klov_event &event);

    // The items seen since the last call, oldest first.
    std::vector<run> take();

    clock::time_point start() const { return start_; }

private:
    // noexcept: they are called from C code, which an exception must not
    // cross (a failed copy ends the program instead).
    static void TTY32_CALL observe(void *context, std::int32_t way, const std::uint8_t *bytes,
                                   std::int32_t count) noexcept;
    static void KLOV32_CALL observe_event(void *context, const klov_event *event) noexcept;
    std::int64_t now_us() const;

    clock::time_point start_;
    std::int32_t port_ = -1;
    std::mutex mutex_;
    std::vector<run> runs_;
};

}  // namespace klov::tool
