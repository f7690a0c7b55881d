// Packets, raw frames and guarded buffers for the master and slave tests.
#pragma once

#include <klov32.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fakes.hpp"

namespace klov::testing {

// A packet exactly as the builder makes it.
inline Bytes packet(std::int32_t address, std::int32_t type, std::int32_t sequence, const Bytes &payload = {}) {
    std::array<std::uint8_t, KLOV_PACKET_MAX> out{};
    const std::int32_t n = klov_make_packet(address, type, sequence, payload.data(),
                                            static_cast<std::int32_t>(payload.size()), out.data(), KLOV_PACKET_MAX);
    if (n < 0) throw std::invalid_argument("the builder refused a test packet");
    return Bytes(out.begin(), out.begin() + n);
}

// Frames any body, also one the builder never makes (too short, wrong check
// bytes): DLE STX, the body with every DLE doubled, DLE ETX.
inline Bytes frame(const Bytes &body) {
    Bytes out{0x10, 0x02};
    for (std::uint8_t b : body) {
        out.push_back(b);
        if (b == 0x10) out.push_back(b);
    }
    out.push_back(0x10);
    out.push_back(0x03);
    return out;
}

// The body of a packet as the decoder delivers it: the delimiters removed
// and every doubled DLE taken once.
inline Bytes body_of(const Bytes &packet_bytes) {
    Bytes out;
    for (std::size_t i = 2; i + 2 < packet_bytes.size(); ++i) {
        out.push_back(packet_bytes[i]);
        if (packet_bytes[i] == 0x10) ++i;
    }
    return out;
}

// The same packet with one payload byte changed, so that it fails the
// checksum test. The packet must have a payload without DLE bytes.
inline Bytes corrupted(Bytes packet_bytes) {
    packet_bytes.at(4) ^= 0x01;
    return packet_bytes;
}

inline Bytes filled(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

// The control byte of a packet without DLE in its address byte.
inline std::uint8_t control_byte(const Bytes &packet_bytes) { return packet_bytes.at(3); }
inline int sequence_of(const Bytes &packet_bytes) { return control_byte(packet_bytes) >> 4; }

// A caller buffer of size bytes, filled with a known pattern, with canary
// bytes in front of and behind it. A write outside the buffer shows up as a
// changed canary.
class Guarded {
public:
    static constexpr std::size_t kCanary = 64;
    static constexpr std::uint8_t kCanaryByte = 0xC5;
    static constexpr std::uint8_t kFillByte = 0xEE;

    explicit Guarded(std::size_t size) : size_(size), storage_(size + 2 * kCanary, kCanaryByte) {
        std::fill(storage_.begin() + kCanary, storage_.begin() + static_cast<std::ptrdiff_t>(kCanary + size),
                  kFillByte);
    }

    std::uint8_t *data() { return storage_.data() + kCanary; }
    std::int32_t size() const { return static_cast<std::int32_t>(size_); }
    Bytes contents() const {
        return Bytes(storage_.begin() + kCanary, storage_.begin() + static_cast<std::ptrdiff_t>(kCanary + size_));
    }
    Bytes prefix(std::size_t count) const {
        return Bytes(storage_.begin() + kCanary, storage_.begin() + static_cast<std::ptrdiff_t>(kCanary + count));
    }
    bool untouched() const {
        const Bytes all = contents();
        return std::all_of(all.begin(), all.end(), [](std::uint8_t b) { return b == kFillByte; });
    }
    bool canaries_intact() const {
        const auto is_canary = [](std::uint8_t b) { return b == kCanaryByte; };
        const auto tail = storage_.begin() + static_cast<std::ptrdiff_t>(kCanary + size_);
        return std::all_of(storage_.begin(), storage_.begin() + kCanary, is_canary) &&
               std::all_of(tail, storage_.end(), is_canary);
    }
    // Places bytes at the start of the buffer, for the functions that take
    // their input there.
    void load(const Bytes &bytes) { std::copy(bytes.begin(), bytes.end(), data()); }

private:
    std::size_t size_;
    std::vector<std::uint8_t> storage_;
};

struct LengthCase {
    const char *name;
    std::int32_t length;
    std::uint8_t byte;
};

// Payload lengths the builder refuses, for every function that builds.
inline const std::vector<LengthCase> &refused_lengths() {
    static const std::vector<LengthCase> cases{
        {"255 bytes", 255, 0x41},
        {"254 DLE bytes, too long once doubled", 254, 0x10},
        {"504 bytes, the most that passes the size test", 504, 0x41},
        {"505 bytes", 505, 0x41},
        {"100000 bytes", 100000, 0x41},
        {"INT32_MAX bytes", INT32_MAX, 0x41},
        {"-1", -1, 0x41},
        {"INT32_MIN", INT32_MIN, 0x41},
    };
    return cases;
}

// The payload of a case. It lies on the heap with exactly as many bytes as
// could ever be read (at most 512), so that reading past it is caught by the
// address sanitizer.
inline Bytes data_for(const LengthCase &c) {
    return Bytes(static_cast<std::size_t>(std::clamp(c.length, 0, KLOV_PACKET_MAX)), c.byte);
}

}  // namespace klov::testing
