// The virtual port of klov bridge on POSIX systems: a pseudo-terminal whose
// device a program opens through a symbolic link, removed again at the end.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "bridge_end.hpp"
#include "core/errors.hpp"
#include "pty.hpp"

namespace klov::tool {

namespace {

// The symbolic link to the virtual port. An existing symbolic link of that
// name is replaced; any other file there is left alone and refused.
class port_link {
public:
    port_link(const std::string &path, const std::string &target) : path_(path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode))
                throw usage_error("cannot make the link " + path + ": a file of that name exists");
            ::unlink(path.c_str());
        }
        if (::symlink(target.c_str(), path.c_str()) != 0) {
            throw usage_error("cannot make the link " + path + ": " + error_text(errno));
        }
    }
    ~port_link() { ::unlink(path_.c_str()); }
    port_link(const port_link &) = delete;
    port_link &operator=(const port_link &) = delete;

private:
    std::string path_;
};

line::pty_pair make_pty() {
    try {
        return line::pty_pair();
    } catch (const std::system_error &e) {
        throw usage_error(std::string("cannot create the virtual port: ") + e.code().message());
    }
}

// The program's side of the bridge: what it writes to the link is read from
// the pseudo-terminal's controlling side, and what the bridge writes there
// the program reads.
class link_end : public bridge_end {
public:
    explicit link_end(const std::string &path) : pty_(make_pty()), link_(path, pty_.device()) {}

    const std::string &device() const { return pty_.device(); }

    std::size_t read(std::span<std::uint8_t> buffer) override {
        pollfd p{pty_.controller(), POLLIN, 0};
        if (::poll(&p, 1, BRIDGE_SLICE_MS) <= 0) return 0;
        const ssize_t n = ::read(pty_.controller(), buffer.data(), buffer.size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
            throw failure("the virtual port failed: " + error_text(errno));
        }
        // EIO: no program holds the device right now; the pair keeps it
        // open, so this passes. Wait a slice before looking again.
        if (n < 0 && errno == EIO) ::poll(nullptr, 0, BRIDGE_SLICE_MS);
        return 0;
    }

    // Waits while the program's input queue is full.
    void write(std::span<const std::uint8_t> bytes, const std::function<bool()> &stopping) override {
        while (!bytes.empty() && !stopping()) {
            const ssize_t n = ::write(pty_.controller(), bytes.data(), bytes.size());
            if (n > 0) {
                bytes = bytes.subspan(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                throw failure("the virtual port failed: " + error_text(errno));
            }
            pollfd p{pty_.controller(), POLLOUT, 0};
            ::poll(&p, 1, BRIDGE_SLICE_MS);
        }
    }

    std::size_t write_chunk() const override { return 4096; }

private:
    line::pty_pair pty_;
    port_link link_;
};

}  // namespace

std::unique_ptr<bridge_end> make_link_end(const std::string &path, std::string &device) {
    auto end = std::make_unique<link_end>(path);
    device = end->device();
    return end;
}

}  // namespace klov::tool
