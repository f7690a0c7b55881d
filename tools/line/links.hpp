// The links of a virtual line: a symbolic link per device, PREFIX-SUFFIX,
// that users and tools open in place of the pseudo-terminal's own name, and
// PREFIX.lock, which says who owns them and the pace of the line behind
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace klov::line {

// Another live line owns the links: "links line-a, line-b are held by
// process 4242".
class links_held : public std::runtime_error {
public:
    links_held(const std::string &what, long owner) : std::runtime_error(what), owner_(owner) {}
    // The owner's process id, 0 when its lock file does not say.
    long owner() const { return owner_; }

private:
    long owner_;
};

// The rate a live line runs at, as its lock file publishes it beside the
// links: baud 0 for an unpaced line.
struct published_pace {
    std::int64_t baud = 0;
    int character_bits = 10;
};

// The pace of the live line that made the link `path` (PREFIX-SUFFIX, a
// symbolic link to one of its devices), read from PREFIX.lock: nothing when
// path is no such link, its line has ended, or the link points elsewhere
// than the lock file says. Tools that open a link take from it that writes
// to the pseudo-terminal behind it should take the line's time.
std::optional<published_pace> pace_of_link(const std::string &path);

// The links one line owns.
class line_links {
public:
    line_links() = default;
    ~line_links() { remove(); }
    line_links(const line_links &) = delete;
    line_links &operator=(const line_links &) = delete;

    // Creates a symbolic link PREFIX-SUFFIX to each device (one suffix per
    // device) and takes PREFIX.lock as their owner.
    //
    // The owner: PREFIX.lock holds the owner's process id (its first line),
    // the line's pace and its ports (see pace_of_link), and is locked
    // (flock) for as long as the owner has the links; the kernel releases the
    // lock when the owner ends, however it ends. A live owner's links are
    // refused with links_held. Links whose lock is free are stale (their line
    // died without removing them) and are replaced. Any other file where a
    // link goes is an error (std::system_error); so is a second call.
    void make(const std::string &prefix, const std::vector<std::string> &suffixes,
              const std::vector<std::string> &devices, const published_pace &pace);
    // Removes the links that make() created, as far as they still point at
    // their devices, and gives up PREFIX.lock; the destructor does it too.
    void remove() noexcept;
    // The link to device i, empty before make().
    const std::string &path(std::size_t i) const;

private:
    struct made_link {
        std::string path;
        std::string device;
    };

    void take_lock(const std::string &prefix, const std::vector<std::string> &paths, const std::string &content);
    void release_lock() noexcept;

    std::vector<made_link> made_;
    int lock_fd_ = -1;
    std::string lock_path_;
};

}  // namespace klov::line
