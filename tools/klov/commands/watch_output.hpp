// What klov monitor and klov bridge share: the options of a live watch
// (--json, --wire, --capture FILE, --pcap FILE) and the watch they make,
// printing to stdout and writing the capture files.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trace/pcap_file.hpp"
#include "watch.hpp"

namespace klov::tool {

struct watch_options {
    bool json = false;
    bool wire = false;
    std::string capture;
    std::string pcap;
    bool wall_time = false;
};

void add_watch_options(CLI::App &sub, watch_options &options);

// A watch over a line whose sides have the given names (and, in a pcap
// capture, the given directions), started now. Throws usage_error when a
// capture file cannot be made.
class live_watch {
public:
    live_watch(const watch_options &options, const monitor::side_names &names,
               std::vector<monitor::pcap::direction> directions);
    ~live_watch();
    live_watch(const live_watch &) = delete;
    live_watch &operator=(const live_watch &) = delete;

    monitor::watch &get() { return *watch_; }

    // Ends the watch: unfinished packets, the capture's end, and in text
    // mode the closing count. Returns code, or EXIT_FAILED when the capture
    // could not be written in full (a failed stdout is left to
    // finish_output).
    int finish(int code);

private:
    watch_options options_;
    std::FILE *capture_ = nullptr;
    std::optional<pcap_file> pcap_;
    std::optional<monitor::watch> watch_;
};

}  // namespace klov::tool
