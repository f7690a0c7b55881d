// What carries the bytes from port to port, as the line's topology says:
//   pair  each direction on its own wires: what port 0 writes reaches port 1
//         and the other way round; a far side whose input queue is full
//         holds the writer's bytes back, as flow control would.
//   bus   one shared medium: what one port writes reaches every other port,
//         with `echo` the writer too; a receiver whose input queue is full
//         loses what it cannot take, without holding up the others. On a
//         paced bus, bytes of two writers on the medium at the same time
//         collide: every receiver gets each of them as the AND of the bytes
//         they overlap (an idle-high line where either driver's 0 bit wins).
//         An unpaced bus takes no time per byte, so nothing collides there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "transmitter.hpp"

namespace klov::line {

enum class topology { pair, bus };

class medium {
public:
    medium(topology shape, bool echo, std::int64_t character_ns)
        : shape_(shape), echo_(echo), character_ns_(character_ns) {}

    topology shape() const { return shape_; }

    // The byte the medium carries for `byte` of the transmitter `source`
    // among `transmitters` (one per port); collided is set when another
    // port's byte was on the medium at the same time.
    std::uint8_t carry(std::size_t source, const held &byte, std::span<const transmitter *const> transmitters,
                       bool &collided) const;

    struct delivery {
        // Bytes the medium took from the writer: on a pair what the far
        // side took (the rest waits), on a bus all of them.
        std::size_t taken = 0;
        // A bus: bytes that receivers could not take and lost.
        std::uint64_t overflowed = 0;
    };
    // Writes bytes of the port `source` to its receivers, given by the
    // controlling sides of the ports' pseudo-terminals.
    delivery deliver(std::size_t source, std::span<const std::uint8_t> bytes, std::span<const int> controllers) const;

private:
    topology shape_;
    bool echo_;
    std::int64_t character_ns_;
};

}  // namespace klov::line
