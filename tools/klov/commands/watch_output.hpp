// What klov monitor and klov bridge share: the options of a live watch
// (--json, --wire, --capture FILE) and the watch they make, printing to
// stdout and writing the capture file.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "watch.hpp"

namespace klov::tool {

struct watch_options {
    bool json = false;
    bool wire = false;
    std::string capture;
};

void add_watch_options(CLI::App &sub, watch_options &options);

// A watch over a line whose sides have the given names, started now. Throws
// usage_error when the capture file cannot be made.
class live_watch {
public:
    live_watch(const watch_options &options, const monitor::side_names &names);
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
    std::optional<monitor::watch> watch_;
};

}  // namespace klov::tool
