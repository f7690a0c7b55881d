// The packets on a captured line, for the end-to-end tests that look at
// what went over it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "e2e_common.hpp"
#include "wire/reader.hpp"

namespace klov::e2e {

// A packet as seen on the line: its body split into its fields.
struct Packet {
    int address;
    int type;
    int sequence;
    Bytes payload;
};

// Splits a byte stream into packets as a receiver frames them (the wire
// reader); bytes outside packets, unfinished packets and bodies too short
// for their fields are left out. The check bytes are not tested: the line is
// clean.
inline std::vector<Packet> packets_in(const Bytes &stream) {
    std::vector<Packet> found;
    wire::reader reader;
    wire::outcome o;
    std::span<const std::uint8_t> rest(stream);
    while (reader.read(rest, 0, o)) {
        if (o.kind == wire::outcome_kind::frame && o.body.size() >= 4) {
            const std::span<const std::uint8_t> payload = o.payload();
            found.push_back(Packet{o.address(), o.type(), o.sequence(), Bytes(payload.begin(), payload.end())});
        }
    }
    return found;
}

}  // namespace klov::e2e
