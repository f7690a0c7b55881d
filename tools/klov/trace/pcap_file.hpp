// The pcap capture a command writes with --pcap FILE (klov monitor, klov
// bridge, klov master, klov slave): the file made when the command starts,
// a record for each run of bytes as it comes, closed at the end.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pcap.hpp"
#include "port_tap.hpp"

namespace klov::tool {

class pcap_file {
public:
    // Makes the file (replacing one of that name) and writes its header;
    // the times of the records count from now on the wall clock. Throws
    // usage_error when the file cannot be made.
    pcap_file(const std::string &path, std::vector<monitor::pcap::direction> directions);
    ~pcap_file();
    pcap_file(const pcap_file &) = delete;
    pcap_file &operator=(const pcap_file &) = delete;

    monitor::pcap::writer &writer() { return *writer_; }

    // The runs a port tap took, timed from the tap's start, for a file
    // made with role_directions().
    void write(const std::vector<port_tap::run> &runs, port_tap::clock::time_point start);

    // Whether every record was written. Says why on stderr, once, when not.
    bool check();

private:
    std::string path_;
    int fd_ = -1;
    std::optional<monitor::pcap::writer> writer_;
    bool told_ = false;
};

// The directions of a role's port as a tap sees them: received, sent.
std::vector<monitor::pcap::direction> role_directions();

// A port tap's take that also writes each run to the capture, when there is
// one, as the runs are taken.
std::function<std::vector<port_tap::run>()> tapped_source(port_tap &tap, pcap_file *pcap);

}  // namespace klov::tool
