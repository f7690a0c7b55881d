#include "pcap_file.hpp"

#include <cerrno>

#include "capture_file.hpp"
#include "core/errors.hpp"
#include "core/output.hpp"

namespace klov::tool {

pcap_file::pcap_file(const std::string &path, std::vector<monitor::pcap::direction> directions) : path_(path) {
    fd_ = monitor::open_capture_file(path);
    if (fd_ < 0) throw usage_error("cannot write the capture " + path + ": " + error_text(errno));
    writer_.emplace(fd_, std::move(directions), monitor::pcap::writer::steady::now(),
                    monitor::pcap::writer::wall::now());
    if (!writer_->good()) {
        const int error = writer_->errno_value();
        writer_.reset();
        monitor::close_capture_file(fd_);
        throw usage_error("cannot write the capture " + path + ": " + error_text(error));
    }
}

pcap_file::~pcap_file() {
    writer_.reset();
    if (fd_ >= 0) monitor::close_capture_file(fd_);
}

void pcap_file::write(const std::vector<port_tap::run> &runs, port_tap::clock::time_point start) {
    for (const port_tap::run &r : runs) {
        if (r.event) continue;
        writer_->run(start + std::chrono::microseconds(r.time_us), r.way == port_tap::direction::sent ? 1 : 0, r.bytes);
    }
}

bool pcap_file::check() {
    if (writer_->good()) return true;
    const int error = writer_->errno_value();
    if (!told_) {
        complain("the capture " + path_ + " could not be written in full: " +
                 (error == EAGAIN ? std::string("its reader did not keep up") : error_text(error)));
    }
    told_ = true;
    return false;
}

std::vector<monitor::pcap::direction> role_directions() {
    return {monitor::pcap::direction::received, monitor::pcap::direction::sent};
}

std::function<std::vector<port_tap::run>()> tapped_source(port_tap &tap, pcap_file *pcap) {
    return [&tap, pcap] {
        std::vector<port_tap::run> runs = tap.take();
        if (pcap) pcap->write(runs, tap.start());
        return runs;
    };
}

}  // namespace klov::tool
