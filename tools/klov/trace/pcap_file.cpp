/*
 * Records the bytes a command's port carries in a capture while the command runs. The function
 * from tapped_source() empties the tap, has write() put the runs on the steady clock and pass them
 * to the writer, then returns them to its caller. The writer works on fd_, so it is destroyed
 * before the descriptor is closed. The constructor sets made_, header_size_ and exceptions_, from
 * which the destructor tells the bare header of a failed command from a capture to keep.
 */
#include "pcap_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>

#include "capture_file.hpp"
#include "core/errors.hpp"
#include "core/output.hpp"

namespace klov::tool {

namespace {

// Whether two paths name one file: the same path once made absolute, or
// both there and the same file (a link and its target, two spellings).
bool same_file(const std::string &a, const std::string &b) {
    std::error_code error;
    const auto absolute_a = std::filesystem::absolute(a, error).lexically_normal();
    const auto absolute_b = std::filesystem::absolute(b, error).lexically_normal();
    if (!error && absolute_a == absolute_b) return true;
    // stat, not std::filesystem::equivalent, which refuses devices; a
    // system without inode numbers (0) tells by the path alone.
    struct stat sa {};
    struct stat sb {};
    // Inode numbers are unique only within one device, so both must match. A path that does not
    // exist yet fails stat and can match by its spelling alone.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_ino != 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

void check_capture_paths(const std::vector<named_path> &captures, const std::vector<named_path> &taken) {
    for (std::size_t i = 0; i < captures.size(); ++i) {
        const named_path &c = captures[i];
        if (c.path.empty()) continue;
        if (c.path == "-") {
            throw usage_error(c.what + " -: standard output carries this command's lines; give a file, or a FIFO "
                                       "that Wireshark reads (mkfifo /tmp/klov.pipe, wireshark -k -i /tmp/klov.pipe)");
        }
        // Starting at i + 1 compares each pair once: for three captures 0-1, 0-2 and 1-2.
        for (std::size_t j = i + 1; j < captures.size(); ++j) {
            if (!captures[j].path.empty() && same_file(c.path, captures[j].path)) {
                throw usage_error(c.what + " and " + captures[j].what + " name the same file " + c.path +
                                  ": give each capture a file of its own");
            }
        }
        for (const named_path &t : taken) {
            if (!t.path.empty() && same_file(c.path, t.path)) {
                throw usage_error(c.what + " " + c.path + " is " + t.what + " " + t.path +
                                  ": give the capture a path of its own");
            }
        }
    }
}

pcap_file::pcap_file(const std::string &path, std::vector<monitor::pcap::direction> directions)
    : path_(path), exceptions_(std::uncaught_exceptions()) {
    std::error_code error;
    // Must come before the open, which creates the file. symlink_status does not follow links, so
    // even a dangling link counts as already there and is never removed.
    made_ = std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found;
    fd_ = monitor::open_capture_file(path);
    if (fd_ < 0) throw usage_error("cannot write the capture " + path + ": " + error_text(errno));
    writer_.emplace(fd_, std::move(directions), monitor::pcap::writer::steady::now(),
                    monitor::pcap::writer::wall::now());
    // A constructor that throws gets no destructor call, so the descriptor and the new file are
    // cleaned up here. The error number is read first, as the writer that holds it is destroyed
    // next.
    if (!writer_->good()) {
        const int error = writer_->errno_value();
        writer_.reset();
        monitor::close_capture_file(fd_);
        fd_ = -1;
        std::error_code ignored;
        if (made_) std::filesystem::remove(path, ignored);
        throw usage_error("cannot write the capture " + path + ": " + error_text(error));
    }
    header_size_ = std::filesystem::file_size(path, error);
    if (error) header_size_ = static_cast<std::uintmax_t>(-1);
}

pcap_file::~pcap_file() {
    // Compared with the count at construction, not with 0, so that an object made while another
    // exception unwinds does not take that one for its own failure.
    const bool failing = std::uncaught_exceptions() > exceptions_;
    writer_.reset();
    if (fd_ >= 0) monitor::close_capture_file(fd_);
    std::error_code error;
    // When both size queries fail, both sizes are the maximum value and compare equal; the !error
    // test after them keeps the file then.
    if (failing && made_ && std::filesystem::is_regular_file(path_, error) &&
        std::filesystem::file_size(path_, error) == header_size_ && !error) {
        std::filesystem::remove(path_, error);
    }
}

void pcap_file::write(const std::vector<port_tap::run> &runs, port_tap::clock::time_point start) {
    for (const port_tap::run &r : runs) {
        if (r.event) continue;
        // The index picks the entry of role_directions(): 0 received, 1 sent. A run at time_us
        // 2500 is recorded 2.5 ms after start.
        writer_->run(start + std::chrono::microseconds(r.time_us), r.way == port_tap::direction::sent ? 1 : 0, r.bytes);
    }
    // Said when it happens, as the monitor says it, and not only at the end
    // of a slave that may run for days.
    if (!writer_->good() && !stop_told_) {
        stop_told_ = true;
        complain("the capture " + path_ + " stopped: " + stop_reason(writer_->errno_value()) +
                 "; the run goes on without it");
    }
}

std::string pcap_file::stop_reason(int error) {
    if (error == EAGAIN) return "its reader did not keep up";
    if (error == EPIPE) return "its reader went away (" + error_text(error) + ")";
    return error_text(error);
}

void pcap_file::note(const std::string &text) { writer_->note(monitor::pcap::writer::steady::now(), 0, text); }

bool pcap_file::check() {
    if (writer_->good()) return true;
    const int error = writer_->errno_value();
    // told_ is separate from stop_told_, so a stop already reported by write() is still reported
    // once here.
    if (!told_) {
        complain("the capture " + path_ + " could not be written in full: " + stop_reason(error));
    }
    told_ = true;
    return false;
}

std::vector<monitor::pcap::direction> role_directions() {
    return {monitor::pcap::direction::received, monitor::pcap::direction::sent};
}

// The function keeps a reference and a plain pointer, so the tap and the capture must outlive it.
std::function<std::vector<port_tap::run>()> tapped_source(port_tap &tap, pcap_file *pcap) {
    return [&tap, pcap] {
        std::vector<port_tap::run> runs = tap.take();
        if (pcap) pcap->write(runs, tap.start());
        return runs;
    };
}

}  // namespace klov::tool
