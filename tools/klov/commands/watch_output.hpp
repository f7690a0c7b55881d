// What klov monitor, klov bridge and klov bus share: the options of a live
// watch (--json, --wire, --capture FILE, --pcap FILE) and the watch they
// make, printing to stdout and writing the capture files.
#pragma once

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture_pump.hpp"
#include "trace/pcap_file.hpp"
#include "watch.hpp"

namespace klov::tool {

struct watch_options {
    bool json = false;
    bool wire = false;
    std::string capture;
    std::string pcap;
    bool wall_time = false;
    // Runs of one direction this close are one pcap record (the command
    // sets it from the line's rate: monitor::pcap::run_joiner::gap_for).
    std::chrono::microseconds pcap_gap = monitor::pcap::run_joiner::JOIN_FLOOR;
    // Print the frames (or JSON objects) on stdout and the closing count;
    // false writes the captures alone (klov bus without --json).
    bool print = true;
};

// --json, --wire, --capture, --pcap and --time; without text_lines (a
// command that prints no text lines of frames) no --wire.
void add_watch_options(CLI::App &sub, watch_options &options, bool text_lines = true);

// A watch over a line whose sides have the given names (and, in a pcap
// capture, the given directions), started now. Throws usage_error when a
// capture file cannot be made.
//
// The printing and each capture run on a thread of their own behind a
// bounded queue (monitor::capture_pump), so that run() and idle() never wait
// for stdout or a capture's reader: the line goes on whatever they do. A
// capture that stops (a full disk, a FIFO whose reader went away) and runs
// dropped because a reader fell behind are said on stderr when they happen,
// one line each, and again at the end.
class live_watch {
public:
    using clock = monitor::watch::clock;

    live_watch(const watch_options &options, const monitor::side_names &names,
               std::vector<monitor::pcap::direction> directions);
    ~live_watch();
    live_watch(const live_watch &) = delete;
    live_watch &operator=(const live_watch &) = delete;

    // A run of bytes from one side at time t, lost for bytes the line
    // dropped. May be called from several threads.
    void run(clock::time_point t, std::size_t source, std::span<const std::uint8_t> bytes, bool lost = false);
    // The line is quiet at time t.
    void idle(clock::time_point t);

    // Prints and writes what the printing and capture queues hold (for at
    // most FINISH_WAIT) and ends them, so that a line said after this comes
    // after every frame seen and after any capture's stop; finish() does
    // the rest.
    void finish_queues();

    // Ends the watch: what is queued is written (for at most FINISH_WAIT),
    // unfinished packets, the capture's end, and in text mode the closing
    // count. Returns code, or EXIT_FAILED when a capture or the printing
    // is not complete (a failed stdout is left to finish_output).
    int finish(int code);

    // How long the end waits for stalled readers to take what is queued.
    static constexpr std::chrono::milliseconds FINISH_WAIT{60};

private:
    // One capture file and the pump that feeds it.
    struct sink {
        std::string path;
        std::unique_ptr<monitor::capture_pump> pump;
        std::atomic<bool> stop_told{false};
    };
    void stopped(sink &s, int error);
    bool complete(sink &s, bool good, int error);
    std::int64_t since_start(clock::time_point t) const;

    watch_options options_;
    clock::time_point start_;
    int capture_fd_ = -1;
    std::optional<monitor::capture_writer> capture_;
    std::optional<pcap_file> pcap_;
    std::optional<monitor::pcap::run_joiner> joiner_;
    std::optional<monitor::watch> watch_;
    sink capture_sink_;
    sink pcap_sink_;
    std::unique_ptr<monitor::capture_pump> printing_;
    bool finished_ = false;
};

// Tells a watch every IDLE_EVERY that time goes by, from a thread of its
// own, while it lives: a relay calls its tap only when bytes pass, and a
// run of stray bytes is shown once it has ended.
class idle_ticker {
public:
    static constexpr std::chrono::milliseconds IDLE_EVERY{50};
    explicit idle_ticker(live_watch &watch);
    ~idle_ticker();
    idle_ticker(const idle_ticker &) = delete;
    idle_ticker &operator=(const idle_ticker &) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool serving_ = true;
    std::thread thread_;
};

}  // namespace klov::tool
