// The faults that the bytes one port writes go through before its
// transmitter: per byte, from the port's own generator, a byte lost with
// probability `drop` or one of its eight bits flipped with probability
// `corrupt`; per packet, the packets framed as a receiver frames them (the
// wire reader's framer), the n-th one lost or damaged. It decides only: the
// relay holds, drops and counts the bytes as the verdicts say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "wire/reader.hpp"

namespace klov::line {

enum class packet_action { drop, damage };

// "Drop the 3rd packet that port 0 writes": source 0, number 3, drop.
struct packet_fault {
    std::size_t source = 0;
    std::uint64_t number = 0;
    packet_action action = packet_action::drop;
};

struct faults {
    double drop = 0;        // probability that a byte is lost
    double corrupt = 0;     // probability that one random bit of a byte is flipped
    unsigned delay_ms = 0;  // how long each byte is held back
    std::uint64_t seed = 1;
    std::vector<packet_fault> packets{};
    // While packet faults are set, how long a DLE that ends what the writer
    // has written so far waits for the byte that tells what it is.
    unsigned dle_hold_us = 5000;
};

// What became of one byte the writer wrote.
struct byte_verdict {
    // False: lost to a byte or a packet fault.
    bool kept = true;
    // The byte, with the bit a packet's damage flipped.
    std::uint8_t byte = 0;
    // A bit to flip by the byte fault (0: none), for a byte that is kept.
    std::uint8_t flip = 0;
    // The byte opens a packet (DLE STX): the writer's packets go up by one.
    bool packet_started = false;
    // That packet is lost, or damaged in its first plain body byte.
    bool packet_dropped = false;
    bool packet_damaged = false;
    // A packet's damage flipped a bit of this byte.
    bool damaged = false;
    // The DLE held in front of this STX opens a dropped packet: it is lost too.
    bool retract_dle = false;
    // The byte is a DLE whose meaning the next byte gives.
    bool escape_pending = false;
};

class fault_stage {
public:
    // The faults of the port `source`: its generator seeded from the seed
    // and the port, so that traffic from one port does not move the faults
    // of another.
    fault_stage(const faults &settings, std::size_t source);

    // The next byte the port's writer wrote. dle_held: the DLE before it is
    // still held back in the transmitter (and so can go with a packet that
    // it opens).
    byte_verdict take(std::uint8_t byte, bool dle_held);

private:
    const faults &settings_;
    std::size_t source_;
    std::mt19937_64 generator_;
    wire::framer framer_;
    std::uint64_t packets_ = 0;
    bool dropping_ = false;        // the current packet's bytes are lost
    bool damage_pending_ = false;  // the current packet's next plain body byte gets a bit flipped
};

}  // namespace klov::line
