// The ends of klov bridge: a serial port (bridge.cpp), or on POSIX systems
// a virtual port, a pseudo-terminal under a symbolic link that a program
// opens (posix/bridge_link.cpp). Each end is read by one thread and
// written by the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace klov::tool {

// How long a read waits for bytes before it looks at the stop request
// again; a write waits in slices of this length too.
inline constexpr int BRIDGE_SLICE_MS = 40;

class bridge_end {
public:
    virtual ~bridge_end() = default;
    // Waits in the kernel at most BRIDGE_SLICE_MS for bytes and reads at
    // most buffer's size of them: the count, 0 when none came. Throws
    // failure when the end is lost.
    virtual std::size_t read(std::span<std::uint8_t> buffer) = 0;
    // Writes every byte, waiting while the end cannot take more; gives up
    // when stopping() turns true. Throws failure when the end is lost.
    virtual void write(std::span<const std::uint8_t> bytes, const std::function<bool()> &stopping) = 0;
    // The most bytes handed to write() at a time: a port's writes drain
    // before they return, so about one slice of its line time.
    virtual std::size_t write_chunk() const = 0;
};

// The virtual port under the symbolic link path, made for the length of
// the bridge; its name for the ready line in device. Throws usage_error
// when it cannot be made, and on Windows, which has no pseudo-terminals.
std::unique_ptr<bridge_end> make_link_end(const std::string &path, std::string &device);

}  // namespace klov::tool
