/*
 * Stamps each run with its time since the start, writes it raw to the captures, then sends it
 * through the decoder and the stray joiner; the resulting events are counted, printed and given to
 * the listener. One mutex guards all of this state, and print() relies on its caller holding it.
 * Once finish() has set finished_, later runs, idle calls and finishes do nothing.
 */
#include "watch.hpp"

#include <cerrno>
#include <string>

namespace klov::monitor {

watch::watch(const watch_settings &settings, clock::time_point start)
    : settings_(settings),
      start_(start),
      time_(settings.wall_time ? wall_time_from(start) : time_style{}),
      decoder_(settings.names.size()),
      strays_(!settings.json) {
    if (settings_.capture) capture_.emplace(settings_.capture, settings_.names);
}

// Fractions of a microsecond are cut off (1999 ns gives 1), and a time before the start counts as
// 0.
std::int64_t watch::since_start(clock::time_point t) const {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - start_).count();
    return us < 0 ? 0 : us;
}

void watch::run(clock::time_point t, std::size_t source, std::span<const std::uint8_t> bytes, bool lost) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (finished_ || bytes.empty()) return;
    const std::int64_t time_us = since_start(t);
    if (capture_) capture_->run({time_us, source, lost, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    if (settings_.pcap) settings_.pcap->run(t, source, bytes, lost);
    std::vector<event> events;
    strays_.add(time_us, decoder_.feed(time_us, source, bytes, lost), events);
    print(events);
}

void watch::idle(clock::time_point t) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    std::vector<event> events;
    strays_.idle(since_start(t), events);
    print(events);
}

void watch::finish(clock::time_point t) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    finished_ = true;
    std::vector<event> events;
    // The decoder's last events pass through the joiner before it is emptied, so a held stray run
    // keeps its place ahead of them.
    strays_.add(since_start(t), decoder_.finish(), events);
    strays_.finish(events);
    print(events);
    if (capture_) capture_->end(since_start(t));
}

void watch::print(const std::vector<event> &events) {
    for (const event &e : events) {
        totals_.add(e);
        if (settings_.out && output_ok_) {
            std::string line = settings_.json ? json_object(e, settings_.names, time_)
                                                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                              : text_line(e, settings_.names, settings_.wire, time_);
            // One line per event in one write, flushed, so that a reader on
            // a pipe sees each one as it happens and lines that other
            // threads print never land inside it.
            line += '\n';
            // A failing stdio call need not set errno; clearing it keeps an older error from being
            // reported, and EIO stands in when it stays 0.
            errno = 0;
            output_ok_ = std::fputs(line.c_str(), settings_.out) >= 0 && std::fflush(settings_.out) == 0;
            if (!output_ok_ && settings_.output_failed) settings_.output_failed(errno != 0 ? errno : EIO);
        }
        // Events still arrive here after output has failed. The mutex is not recursive, so a
        // listener must not call the watch's locking methods.
        if (listener_) listener_(e);
    }
}

bool watch::output_ok() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return output_ok_;
}

bool watch::capture_ok() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A capture that was not asked for counts as good.
    return !capture_ || capture_->good();
}

bool watch::pcap_ok() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return !settings_.pcap || settings_.pcap->good();
}

totals watch::counts() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return totals_;
}

}  // namespace klov::monitor
