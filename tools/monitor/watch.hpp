// A live watch of a line: takes the runs of bytes as a relay hands them on,
// decodes them and prints one line (or one JSON object) per event at once,
// and writes a capture of the raw runs when asked.
//
// The runs may come from more than one thread (the bridge reads each
// direction on its own): every call takes the watch's lock, so events are
// decoded and printed in the order of the calls.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "capture.hpp"
#include "format.hpp"
#include "pcap.hpp"
#include "stray_runs.hpp"
#include "traffic.hpp"

namespace klov::monitor {

struct watch_settings {
    side_names names = line_side_names();
    bool json = false;
    // Text lines only: the wire bytes on a second line under each event.
    bool wire = false;
    // Where the lines go; null prints nothing (the events still reach the
    // listener).
    std::FILE *out = stdout;
    // Told the errno of the first write to out that fails, when it fails
    // (under the watch's lock); no line is printed after it.
    std::function<void(int)> output_failed;
    // Wall-clock times instead of microseconds since the start: the watch
    // takes its time 0 from its start.
    bool wall_time = false;
    // Where the capture goes; null writes none.
    std::FILE *capture = nullptr;
    // The pcap capture, which takes every run as it comes; null writes
    // none. Its directions are those of the sides, in source order.
    pcap::writer *pcap = nullptr;
};

class watch {
public:
    using clock = std::chrono::steady_clock;
    // Sees each event after it has been printed, under the watch's lock.
    using listener = std::function<void(const event &)>;

    // The watch starts at start: its times count from there.
    watch(const watch_settings &settings, clock::time_point start);

    void set_listener(listener l) { listener_ = std::move(l); }

    // A run of bytes from one side at time t; lost for bytes the line
    // dropped.
    void run(clock::time_point t, std::size_t source, std::span<const std::uint8_t> bytes, bool lost = false);

    // The line is quiet at time t: stray bytes whose run has ended are
    // printed (see stray_joiner).
    void idle(clock::time_point t);

    // The end of the watch at time t: packets still being collected are
    // printed as unfinished and the capture is closed. Further runs are
    // ignored (and not written to the pcap capture either).
    void finish(clock::time_point t);

    // Whether every line and capture record so far was written.
    bool output_ok() const;
    bool capture_ok() const;
    bool pcap_ok() const;
    totals counts() const;

private:
    void print(const std::vector<event> &events);
    std::int64_t since_start(clock::time_point t) const;

    watch_settings settings_;
    clock::time_point start_;
    time_style time_;
    mutable std::mutex mutex_;
    traffic_decoder decoder_;
    stray_joiner strays_;
    std::optional<capture_writer> capture_;
    listener listener_;
    totals totals_;
    bool output_ok_ = true;
    bool finished_ = false;
};

}  // namespace klov::monitor
