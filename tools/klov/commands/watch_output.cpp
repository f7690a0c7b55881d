/*
 * Carries runs of bytes from a serial line to a printed frame view and up to two capture files,
 * without the line's thread doing the writing. The live_watch constructor opens the files, builds
 * the writers, then gives each output its own capture_pump, whose callbacks use those writers
 * through `this`. From then on run() and idle() push into the pumps, and finish() drains them
 * before it writes the endings and settles the exit code. idle_ticker supplies the passing of time
 * from a thread of its own.
 */
#include "watch_output.hpp"

#include <cerrno>

#include "capture_file.hpp"
#include "core/errors.hpp"
#include "core/options.hpp"
#include "core/output.hpp"

namespace klov::tool {

// CLI11 keeps references to the bound fields, so `options` must live until the command line has
// been parsed. `print` and `pcap_gap` have no flag here; the calling command sets them.
void add_watch_options(CLI::App &sub, watch_options &options, bool text_lines) {
    auto *json = sub.add_flag("--json", options.json,
                              text_lines ? "One JSON object per frame instead of a line of text"
                                         : "Print one JSON object per frame on stdout (the ready line and the counts "
                                           "go to stderr)");
    // Every JSON object carries its wire bytes ("wire"): --wire is for text.
    if (text_lines) {
        sub.add_flag("--wire", options.wire,
                     "Text only (JSON objects always have \"wire\"): the bytes as they were on the wire under each "
                     "frame")
            ->excludes(json);
    }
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
    : options_(options), start_(clock::now()) {
    if (!options.capture.empty()) {
        // Non-blocking, as the pcap capture: a FIFO that no program reads
        // fails at once (ENXIO) instead of holding the command up.
        capture_fd_ = monitor::open_capture_file(options.capture);
        if (capture_fd_ < 0) {
            throw usage_error("cannot write the capture " + options.capture + ": " + error_text(errno));
        }
    }
    if (!options.pcap.empty()) {
        try {
            pcap_.emplace(options.pcap, std::move(directions));
        } catch (...) {
            // A constructor that throws gets no destructor call, so the plain descriptor has to be
            // closed by hand here.
            if (capture_fd_ >= 0) monitor::close_capture_file(capture_fd_);
            throw;
        }
    }
    monitor::watch_settings settings;
    settings.names = names;
    settings.json = options.json;
    settings.wire = options.wire;
    settings.wall_time = options.wall_time;
    // With printing off the watch is still made, without a stream, because the printing pump below
    // exists in every mode and hands it each run.
    settings.out = options.print ? stdout : nullptr;
    settings.output_failed = stdout_failed;
    watch_.emplace(settings, start_);

    if (capture_fd_ >= 0) {
        capture_sink_.path = options.capture;
        // The first lines go before the pump runs: a fresh FIFO takes them
        // at once, and they wait no longer than a record would have.
        auto patience = [this] {
            // The pump is looked up at each call: while there is none, the limit is WAIT_MS
            // counted from start_, and once it is assigned below, the pump decides.
            return capture_sink_.pump
                       ? capture_sink_.pump->keep_waiting()
                       : clock::now() < start_ + std::chrono::milliseconds(monitor::pcap::writer::WAIT_MS);
        };
        capture_.emplace(capture_fd_, names, patience);
        if (!capture_->good()) {
            // The error is read before reset() destroys the writer that holds it. The writer then
            // goes before its descriptor, and all of it is undone here since the destructor will
            // not run after the throw.
            const int error = capture_->errno_value();
            capture_.reset();
            monitor::close_capture_file(capture_fd_);
            capture_fd_ = -1;
            pcap_.reset();
            throw usage_error("cannot write the capture " + options.capture + ": " + error_text(error));
        }
        capture_sink_.pump = std::make_unique<monitor::capture_pump>(
            [this](const monitor::pumped_run &r) {
                // After a failure the pump keeps taking runs and they are discarded here, so a
                // dead capture file holds up neither its queue nor the other outputs.
                if (r.idle || !capture_->good()) return;
                if (!capture_->run({since_start(r.time), r.source, r.lost, r.bytes})) {
                    stopped(capture_sink_, capture_->errno_value());
                }
            },
            [this] {
                complain("the capture " + capture_sink_.path +
                         " is behind its reader: runs of bytes are left out until it catches up");
            });
    }
    if (pcap_) {
        pcap_sink_.path = options.pcap;
        // The lambda uses pcap_sink_.pump without testing it, so nothing may make this writer wait
        // before the pump is created below.
        pcap_->writer().set_patience([this] { return pcap_sink_.pump->keep_waiting(); });
        joiner_.emplace(pcap_->writer(), options.pcap_gap);
        pcap_sink_.pump = std::make_unique<monitor::capture_pump>(
            [this](const monitor::pumped_run &r) {
                monitor::pcap::writer &w = pcap_->writer();
                if (!w.good()) return;
                // Idle ticks go to the joiner too, so time passing on a quiet line reaches a
                // record that is still being joined.
                const bool ok = r.idle ? joiner_->idle(r.time) : joiner_->run(r.time, r.source, r.bytes, r.lost);
                if (!ok) stopped(pcap_sink_, w.errno_value());
                // A record being joined goes to the file once its gap has
                // passed, whatever else comes.
                if (const auto due = joiner_->due()) pcap_sink_.pump->tick_at(*due);
            },
            [this] {
                complain("the capture " + pcap_sink_.path +
                         " is behind its reader: runs of bytes are left out until it catches up");
            });
    }
    printing_ = std::make_unique<monitor::capture_pump>(
        [this](const monitor::pumped_run &r) {
            if (r.idle) {
                watch_->idle(r.time);
            } else {
                watch_->run(r.time, r.source, r.bytes, r.lost);
            }
        },
        [] { complain("standard output is behind its reader: frames are left out until it catches up"); });
}

live_watch::~live_watch() {
    if (!finished_) {
        // Reached when finish() was never called, as when an exception unwinds the command: the
        // deadline is already due, so stalled readers get no extra time.
        const auto deadline = clock::now();
        for (auto *pump : {printing_.get(), capture_sink_.pump.get(), pcap_sink_.pump.get()}) {
            if (pump) pump->finish(deadline);
        }
    }
    // The pumps go first because their callbacks use watch_, capture_, pcap_ and joiner_;
    // destroying one of those earlier would leave a callback with a dead object.
    printing_.reset();
    capture_sink_.pump.reset();
    pcap_sink_.pump.reset();
    watch_.reset();
    capture_.reset();
    pcap_.reset();
    if (capture_fd_ >= 0) monitor::close_capture_file(capture_fd_);
}

std::int64_t live_watch::since_start(clock::time_point t) const {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - start_).count();
    // A time before start_ counts as 0: 2.5 ms after the start gives 2500, 3 µs before it gives 0,
    // never a negative stamp.
    return us < 0 ? 0 : us;
}

void live_watch::run(clock::time_point t, std::size_t source, std::span<const std::uint8_t> bytes, bool lost) {
    printing_->push(t, source, bytes, lost);
    if (capture_sink_.pump) capture_sink_.pump->push(t, source, bytes, lost);
    if (pcap_sink_.pump) pcap_sink_.pump->push(t, source, bytes, lost);
}

void live_watch::idle(clock::time_point t) {
    printing_->idle(t);
    // The plain capture gets no idle ticks, as its callback would drop them; the pcap joiner needs
    // them.
    if (pcap_sink_.pump) pcap_sink_.pump->idle(t);
}

// Said once, on the capture's own thread, when it happens.
void live_watch::stopped(sink &s, int error) {
    // exchange() returns the old value, so just the first caller sees false and goes on to print.
    if (s.stop_told.exchange(true)) return;
    complain("the capture " + s.path + " stopped: " + pcap_file::stop_reason(error) + "; the watch goes on without it");
}

// Whether a capture holds every run; says why not at the end.
bool live_watch::complete(sink &s, bool good, int error) {
    if (!s.pump) return true;
    // A write error is reported ahead of dropped runs, so a capture with both gets one line, not
    // two.
    if (!good) {
        complain("the capture " + s.path + " could not be written in full: " + pcap_file::stop_reason(error));
        return false;
    }
    if (s.pump->dropped_runs() != 0) {
        complain("the capture " + s.path + " could not be written in full: its reader did not keep up (" +
                 std::to_string(s.pump->dropped_runs()) + " runs of bytes, " + std::to_string(s.pump->dropped_bytes()) +
                 " bytes, left out)");
        return false;
    }
    return true;
}

void live_watch::finish_queues() {
    // One deadline serves all the pumps: if printing uses 50 of the 60 ms, the captures share the
    // last 10.
    const auto deadline = clock::now() + FINISH_WAIT;
    for (auto *pump : {printing_.get(), capture_sink_.pump.get(), pcap_sink_.pump.get()}) {
        if (pump) pump->finish(deadline);
    }
}

int live_watch::finish(int code) {
    finished_ = true;
    const auto deadline = clock::now() + FINISH_WAIT;
    printing_->finish(deadline);
    if (capture_sink_.pump) {
        capture_sink_.pump->finish(deadline);
        // Written only once the pump has finished, so that the end follows the queued runs. It
        // comes before the good() check below, so a failure here also counts.
        if (capture_->good()) capture_->end(since_start(clock::now()));
    }
    if (pcap_sink_.pump) {
        pcap_sink_.pump->finish(deadline);
        joiner_->flush();
    }
    // Follows the printing pump's finish, since that pump's callback drives the same watch, and
    // precedes the summary so that the counts are final.
    watch_->finish(clock::now());
    if (options_.print && !options_.json) say(watch_->counts().summary());
    if (printing_->dropped_runs() != 0) {
        complain("standard output did not keep up: " + std::to_string(printing_->dropped_runs()) +
                 " runs of bytes were not shown");
        code = EXIT_FAILED;
    }
    // Both captures are checked in separate statements, so each incomplete one is reported even
    // when the code is already EXIT_FAILED.
    if (capture_ && !complete(capture_sink_, capture_->good(), capture_->errno_value())) code = EXIT_FAILED;
    if (pcap_ && !complete(pcap_sink_, pcap_->writer().good(), pcap_->writer().errno_value())) code = EXIT_FAILED;
    return code;
}

idle_ticker::idle_ticker(live_watch &watch) {
    thread_ = std::thread([this, &watch] {
        // wait_for returns false on a timeout while serving_ holds, which leads to one idle()
        // call, and true once serving_ is cleared, which ends the loop. The watch is held by
        // reference and must outlive the ticker.
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, IDLE_EVERY, [this] { return !serving_; })) watch.idle(live_watch::clock::now());
    });
}

idle_ticker::~idle_ticker() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Changed under the mutex so that the thread cannot test serving_, miss the notify and
        // sleep out another interval. An idle() call in progress holds the same mutex and is
        // waited for.
        serving_ = false;
    }
    wake_.notify_all();
    thread_.join();
}

}  // namespace klov::tool
