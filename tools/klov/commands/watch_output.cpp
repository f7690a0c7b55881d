/*
 * Adds the live watch options to a subcommand, then builds from them a watch that prints to stdout
 * and can feed two capture files. Parsing writes into the caller's watch_options, which must
 * therefore outlive the parse, while live_watch keeps its own copy. The watch borrows the open
 * files, so they are opened before it and closed after it.
 */
#include "watch_output.hpp"

#include <cerrno>

#include "core/errors.hpp"
#include "core/options.hpp"
#include "core/output.hpp"

namespace klov::tool {

void add_watch_options(CLI::App &sub, watch_options &options) {
    sub.add_flag("--json", options.json, "One JSON object per frame instead of a line of text");
    sub.add_flag("--wire", options.wire, "Text only: the bytes as they were on the wire under each frame");
    sub.add_option("--capture", options.capture,
                   "Also write every run of bytes with its time to FILE; klov decode --capture FILE prints the "
                   "same lines again");
    sub.add_option("--pcap", options.pcap,
                   "Also write every run of bytes to FILE as a pcap capture for Wireshark (wall-clock times, link "
                   "type 147 with a direction header; tools/wireshark/klov.lua dissects it)");
    add_time_option(sub, options.wall_time);
}

live_watch::live_watch(const watch_options &options, const monitor::side_names &names,
                       std::vector<monitor::pcap::direction> directions)
    : options_(options) {
    if (!options.capture.empty()) {
        capture_ = std::fopen(options.capture.c_str(), "w");
        if (!capture_) throw usage_error("cannot write the capture " + options.capture + ": " + error_text(errno));
    }
    if (!options.pcap.empty()) {
        try {
            pcap_.emplace(options.pcap, std::move(directions));
        } catch (...) {
            // A constructor that throws gets no destructor call, so the plain FILE pointer would
            // leak unless it is closed here.
            if (capture_) std::fclose(capture_);
            throw;
        }
    }
    monitor::watch_settings settings;
    settings.names = names;
    settings.json = options.json;
    settings.wire = options.wire;
    settings.wall_time = options.wall_time;
    settings.out = stdout;
    settings.capture = capture_;
    settings.pcap = pcap_ ? &pcap_->writer() : nullptr;
    watch_.emplace(settings, monitor::watch::clock::now());
}

live_watch::~live_watch() {
    // The watch goes first because it was given capture_ and the writer inside pcap_; closing
    // either earlier would leave it with a dangling pointer.
    watch_.reset();
    pcap_.reset();
    if (capture_) std::fclose(capture_);
}

int live_watch::finish(int code) {
    // Ending the watch comes before the counts and capture_ok are read, so that both include its
    // last output.
    watch_->finish(monitor::watch::clock::now());
    if (!options_.json) say(watch_->counts().summary());
    if (!watch_->capture_ok()) {
        complain("the capture " + options_.capture + " could not be written in full");
        code = EXIT_FAILED;
    }
    if (pcap_ && !pcap_->check()) code = EXIT_FAILED;
    return code;
}

}  // namespace klov::tool
