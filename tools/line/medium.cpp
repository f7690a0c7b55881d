#include "medium.hpp"

#include <errno.h>
#include <unistd.h>

namespace klov::line {

namespace {

// What a write of the whole of bytes put into fd: 0 when the terminal's
// input queue is full (EAGAIN) or the write failed otherwise. The far side is
// held open by the relay, so it does not go away.
std::size_t put(int fd, std::span<const std::uint8_t> bytes) {
    ssize_t n = 0;
    do {
        n = write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

}  // namespace

std::uint8_t medium::carry(std::size_t source, const held &byte, std::span<const transmitter *const> transmitters,
                           bool &collided) const {
    collided = false;
    if (shape_ != topology::bus || character_ns_ == 0) return byte.byte;
    const std::int64_t start = byte.start_ns;
    const std::int64_t end = start + character_ns_;
    const auto overlaps = [&](const held &other) {
        return other.start_ns < end && start < other.start_ns + character_ns_;
    };
    std::uint8_t result = byte.byte;
    for (std::size_t q = 0; q < transmitters.size(); ++q) {
        if (q == source) continue;
        const transmitter &other = *transmitters[q];
        if (other.last_sent().due_ns != 0 && overlaps(other.last_sent())) {
            result = static_cast<std::uint8_t>(result & other.last_sent().byte);
            collided = true;
        }
        for (const held &h : other.pending()) {
            if (h.start_ns >= end) break;
            if (overlaps(h)) {
                result = static_cast<std::uint8_t>(result & h.byte);
                collided = true;
            }
        }
    }
    return result;
}

medium::delivery medium::deliver(std::size_t source, std::span<const std::uint8_t> bytes,
                                 std::span<const int> controllers) const {
    delivery d;
    if (shape_ == topology::pair) {
        d.taken = put(controllers[1 - source], bytes);
        return d;
    }
    for (std::size_t target = 0; target < controllers.size(); ++target) {
        if (target == source && !echo_) continue;
        const std::size_t took = put(controllers[target], bytes);
        d.overflowed += bytes.size() - took;
    }
    d.taken = bytes.size();
    return d;
}

}  // namespace klov::line
