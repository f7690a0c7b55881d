// The pcap capture a command writes with --pcap FILE (klov monitor, klov
// bridge, klov master, klov slave): the file made when the command starts,
// a record for each run of bytes as it comes, closed at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pcap.hpp"
#include "port_tap.hpp"

namespace klov::tool {

// A path a command names: what it is ("--pcap", "--port", "the line's
// link") and the path.
struct named_path {
    std::string what;
    std::string path;
};

// Refuses, with usage_error and before anything is made, a capture path
// that cannot work: "-" (standard output carries the command's own lines),
// two captures on one file (their records would interleave into a corrupt
// file), or a capture on a path the command uses otherwise, such as its
// port or its line's links (the capture would overwrite it, or stand where
// a link must be made). Empty paths are captures not asked for.
void check_capture_paths(const std::vector<named_path> &captures, const std::vector<named_path> &taken);

class pcap_file {
public:
    // Makes the file (replacing one of that name) and writes its header;
    // the times of the records count from now on the wall clock. Throws
    // usage_error when the file cannot be made. A file it made that still
    // holds nothing but its header when the command fails (the destructor
    // runs while an exception unwinds: the port could not be opened, the
    // links not made) is removed again, so that no stub is left behind.
    pcap_file(const std::string &path, std::vector<monitor::pcap::direction> directions);
    ~pcap_file();
    pcap_file(const pcap_file &) = delete;
    pcap_file &operator=(const pcap_file &) = delete;

    monitor::pcap::writer &writer() { return *writer_; }

    // The runs a port tap took, timed from the tap's start, for a file
    // made with role_directions().
    void write(const std::vector<port_tap::run> &runs, port_tap::clock::time_point start);

    // A note in the capture, timed now (a device lost, or open again),
    // which klov decode and the dissector show among the records.
    void note(const std::string &text);

    // Whether every record was written. Says why on stderr, once, when not.
    bool check();

    // Why a capture stopped, as the user reads it: its reader did not keep
    // up (EAGAIN), went away (EPIPE), or the error's text.
    static std::string stop_reason(int error);

private:
    std::string path_;
    int fd_ = -1;
    // Whether the file was made by this command (there was none before),
    // and its size with the header alone.
    bool made_ = false;
    std::uintmax_t header_size_ = 0;
    int exceptions_ = 0;
    std::optional<monitor::pcap::writer> writer_;
    bool told_ = false;
    bool stop_told_ = false;
};

// The directions of a role's port as a tap sees them: received, sent.
std::vector<monitor::pcap::direction> role_directions();

// A port tap's take that also writes each run to the capture, when there is
// one, as the runs are taken.
std::function<std::vector<port_tap::run>()> tapped_source(port_tap &tap, pcap_file *pcap);

}  // namespace klov::tool
