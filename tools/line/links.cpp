#include "links.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace klov::line {

// Takes PREFIX.lock for these links, or throws links_held when a live line
// holds it. A lock file that was removed and made again between our open
// and our lock is not the one in place: then the open and the lock are
// done again.
void line_links::take_lock(const std::string &prefix, const std::vector<std::string> &paths,
                           const std::string &content) {
    const std::string path = prefix + ".lock";
    for (;;) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), path);
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            std::array<char, 1024> text{};
            const ssize_t n = pread(fd, text.data(), text.size() - 1, 0);
            close(fd);
            if (error != EWOULDBLOCK) {
                throw std::system_error(error, std::generic_category(), path);
            }
            const long owner = n > 0 ? std::strtol(text.data(), nullptr, 10) : 0;
            // The links the holder made, from the "port SUFFIX DEVICE" lines
            // of its lock: a bus holding a line's prefix (or the other way
            // round) holds other links than the ones asked for here.
            std::string names;
            std::istringstream held(std::string(text.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
            for (std::string line; std::getline(held, line);) {
                if (line.rfind("port ", 0) != 0) continue;
                const std::string suffix = line.substr(5, line.find(' ', 5) - 5);
                names += (names.empty() ? "" : ", ") + prefix + "-" + suffix;
            }
            if (names.empty()) {
                for (const std::string &link : paths) {
                    names += (names.empty() ? "" : ", ") + link;
                }
            }
            throw links_held("links " + names + " are held by process " + std::to_string(owner), owner);
        }
        struct stat opened {};
        struct stat named {};
        if (fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
            opened.st_ino == named.st_ino) {
            if (ftruncate(fd, 0) != 0 ||
                pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
                const int error = errno;
                close(fd);
                throw std::system_error(error, std::generic_category(), path);
            }
            lock_fd_ = fd;
            lock_path_ = path;
            return;
        }
        close(fd);
    }
}

void line_links::release_lock() noexcept {
    if (lock_fd_ >= 0) {
        // Removed while still locked, so that no other line locks the file
        // that is going away.
        ::unlink(lock_path_.c_str());
        close(lock_fd_);
        lock_fd_ = -1;
        lock_path_.clear();
    }
}

void line_links::make(const std::string &prefix, const std::vector<std::string> &suffixes,
                      const std::vector<std::string> &devices, const published_pace &pace) {
    if (suffixes.size() != devices.size()) {
        throw std::invalid_argument("one link name per device");
    }
    if (lock_fd_ >= 0) {
        throw std::system_error(EEXIST, std::generic_category(), "the links are made already");
    }
    std::vector<std::string> paths;
    for (const std::string &suffix : suffixes) {
        paths.push_back(prefix + "-" + suffix);
    }
    // The owner's process id first (what links_held reports), then what a
    // tool that opens a link needs to behave as on the device the line
    // stands for: the pace, and which device each link names.
    std::string content = std::to_string(getpid()) + "\n";
    content += "pace " + std::to_string(pace.baud) + " " + std::to_string(pace.character_bits) + "\n";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        content += "port " + suffixes[i] + " " + devices[i] + "\n";
    }
    take_lock(prefix, paths, content);
    try {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const std::string &path = paths[i];
            struct stat info {};
            if (lstat(path.c_str(), &info) == 0) {
                if (!S_ISLNK(info.st_mode)) {
                    throw std::system_error(EEXIST, std::generic_category(), path);
                }
                if (::unlink(path.c_str()) != 0) {
                    throw std::system_error(errno, std::generic_category(), path);
                }
            }
            if (symlink(devices[i].c_str(), path.c_str()) != 0) {
                throw std::system_error(errno, std::generic_category(), path);
            }
            made_.push_back({path, devices[i]});
        }
    } catch (...) {
        remove();
        throw;
    }
}

void line_links::remove() noexcept {
    for (const made_link &l : made_) {
        // A link that another line has taken over since is left alone.
        std::array<char, 256> target{};
        const ssize_t n = readlink(l.path.c_str(), target.data(), target.size() - 1);
        if (n > 0 && std::string(target.data(), static_cast<std::size_t>(n)) == l.device) {
            ::unlink(l.path.c_str());
        }
    }
    made_.clear();
    release_lock();
}

const std::string &line_links::path(std::size_t i) const {
    static const std::string none;
    return i < made_.size() ? made_[i].path : none;
}

namespace {

// What a lock file holds at most; a larger one is no line's.
constexpr std::size_t LOCK_CONTENT_MAX = 4096;

// The lock file's pace when it names `device` as the port `suffix`.
std::optional<published_pace> pace_in(const std::string &lock_path, const std::string &suffix,
                                      const std::string &device) {
    const int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::array<char, LOCK_CONTENT_MAX> text{};
    const ssize_t n = pread(fd, text.data(), text.size(), 0);
    close(fd);
    if (n <= 0 || static_cast<std::size_t>(n) == text.size()) return std::nullopt;
    std::istringstream lines(std::string(text.data(), static_cast<std::size_t>(n)));
    long owner = 0;
    if (!(lines >> owner) || owner <= 0) return std::nullopt;
    // A line killed outright leaves its lock file behind.
    if (kill(static_cast<pid_t>(owner), 0) != 0 && errno != EPERM) return std::nullopt;
    std::optional<published_pace> pace;
    bool names_device = false;
    std::string word;
    while (lines >> word) {
        if (word == "pace") {
            published_pace p;
            if (!(lines >> p.baud >> p.character_bits) || p.baud < 0 || p.character_bits < 1) return std::nullopt;
            pace = p;
        } else if (word == "port") {
            std::string name;
            std::string path;
            if (!(lines >> name >> path)) return std::nullopt;
            if (name == suffix && path == device) names_device = true;
        } else {
            return std::nullopt;
        }
    }
    if (!names_device) return std::nullopt;
    return pace;
}

}  // namespace

std::optional<published_pace> pace_of_link(const std::string &path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return std::nullopt;
    std::array<char, 256> target{};
    const ssize_t n = readlink(path.c_str(), target.data(), target.size() - 1);
    if (n <= 0) return std::nullopt;
    const std::string device(target.data(), static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    // PREFIX-SUFFIX, where the prefix may hold dashes of its own: the last
    // dash first.
    for (std::size_t dash = path.rfind('-'); dash != std::string::npos && dash > base;
         dash = path.rfind('-', dash - 1)) {
        auto pace = pace_in(path.substr(0, dash) + ".lock", path.substr(dash + 1), device);
        if (pace) return pace;
        if (dash == 0) break;
    }
    return std::nullopt;
}

}  // namespace klov::line
