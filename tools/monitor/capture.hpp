// A raw timestamped capture of a line: every run of bytes as the monitor
// saw it, with its time and side, in a text file that a later decode reads
// back into the same events.
//
//     klov capture 1
//     side 0 a->b
//     side 1 b->a
//     run 1234 0 10 02 01 11 61 62 63 31 95 10 03
//     lost 2301 1 10 02 01 13 43 42 41 ...
//     end 5000
//
// The first line names the format and its version. "side N NAME" names the
// sides in source order. "run TIME SIDE HEX" is a run of bytes the far end
// received, TIME in microseconds since the start of the watch; "lost" is a
// run that the line dropped. "end TIME" closes a capture that was not cut
// short. Blank lines and lines starting with '#' are ignored.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format.hpp"
#include "traffic.hpp"

namespace klov::monitor {

struct captured_run {
    std::int64_t time_us = 0;
    std::size_t source = 0;
    bool lost = false;
    std::vector<std::uint8_t> bytes;
};

struct capture {
    side_names names;
    std::vector<captured_run> runs;
    // Absent when the capture was cut short (its writer did not close it).
    std::optional<std::int64_t> end_us;
};

// Writes a capture as the runs come. Every line is flushed, so that a
// capture of a watch that is killed holds every run up to then. The
// functions return false once a write has failed.
class capture_writer {
public:
    capture_writer(std::FILE *file, const side_names &names);
    // To a file descriptor, a FIFO open non-blocking among them: a full FIFO
    // is waited for while keep_waiting() is true (write_capture). The
    // writer does not close fd.
    capture_writer(int fd, const side_names &names, std::function<bool()> keep_waiting);
    bool run(const captured_run &r);
    bool end(std::int64_t time_us);
    bool good() const { return good_; }
    // Why the last write failed (an errno value), once good() is false.
    int errno_value() const { return errno_; }

private:
    void start(const side_names &names);
    bool put(const std::string &line);
    std::FILE *file_ = nullptr;
    int fd_ = -1;
    std::function<bool()> keep_waiting_;
    bool good_ = true;
    int errno_ = 0;
};

struct capture_error {
    std::size_t line = 0;
    std::string reason;
    // "line 3: ...".
    std::string describe() const;
};

struct capture_parse {
    capture result;
    std::optional<capture_error> error;
};

// Reads a capture one line at a time, as it arrives, so that a capture of
// any length is read in bounded memory: the sides as they are named, and
// each run as its line is read.
class capture_reader {
public:
    struct step {
        // The run the line held.
        std::optional<captured_run> run;
        // The line breaks the format; nothing after it is read.
        std::optional<capture_error> error;
    };

    // The next line, without its line feed.
    step line(std::string_view text);
    // After the last line: the error of a capture that ended before it began
    // (no first line, no side), if any.
    std::optional<capture_error> finish();

    // Whether the first line has been read.
    bool started() const { return magic_seen_; }
    const side_names &names() const { return names_; }
    // Absent until the end line is read.
    std::optional<std::int64_t> end_us() const { return end_us_; }

private:
    side_names names_;
    std::optional<std::int64_t> end_us_;
    bool magic_seen_ = false;
    std::size_t number_ = 0;
};

// Reads a whole capture. Parsing stops at the first line that breaks the
// format; what came before it is in result.
capture_parse parse_capture(std::string_view text);

// Decodes a capture as the monitor decoded the watch: the same events in
// the same order, the end's unfinished packets included.
// With join_strays (text lines), stray runs are joined as a live watch
// printing text joins them (see stray_joiner).
std::vector<event> replay(const capture &c, bool join_strays = true);

}  // namespace klov::monitor
