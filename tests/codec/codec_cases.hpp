// Helpers shared by the codec tests: an output buffer with guard bytes, an
// independent reference encoder, and the builder's worked examples.
#pragma once

#include <klov32.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/constants.hpp"
#include "support/fakes.hpp"

// In a namespace of their own, so that helpers of other suites in the same
// test program never meet these names.
namespace klov::testing::codec_tests {

// An output buffer of size bytes between two guard zones, every byte set to
// fill. A write before the start or at or beyond size lands in a guard.
class GuardedBuffer {
public:
    static constexpr std::size_t kGuard = 64;

    GuardedBuffer(std::size_t size, std::uint8_t fill) : size_(size), fill_(fill), bytes_(size + 2 * kGuard, fill) {}

    std::uint8_t *data() { return bytes_.data() + kGuard; }
    std::int32_t size() const { return static_cast<std::int32_t>(size_); }
    std::uint8_t fill() const { return fill_; }

    bool guards_intact() const {
        for (std::size_t i = 0; i < kGuard; ++i) {
            if (bytes_[i] != fill_ || bytes_[kGuard + size_ + i] != fill_) return false;
        }
        return true;
    }

    // The size bytes between the guards.
    Bytes contents() const {
        return Bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(kGuard),
                     bytes_.begin() + static_cast<std::ptrdiff_t>(kGuard + size_));
    }

    // What contents() must be when exactly prefix was written from the start.
    Bytes holding(const Bytes &prefix) const {
        Bytes out = prefix;
        out.resize(size_, fill_);
        return out;
    }

private:
    std::size_t size_;
    std::uint8_t fill_;
    Bytes bytes_;
};

// Two fills that differ in every bit, so that any written byte differs from
// at least one of them.
inline constexpr std::uint8_t kFills[] = {0xA5, 0x5A};

// The body as the builder must make it: address byte, control byte, payload
// and the two check bytes. The Fletcher sums are reduced at every step here
// and the check bytes taken from their closed form, so this shares no code
// path with the library's computation.
inline Bytes reference_body(std::uint8_t address, std::uint8_t control, const Bytes &payload) {
    Bytes body(2 + payload.size());
    body[0] = address;
    body[1] = control;
    std::copy(payload.begin(), payload.end(), body.begin() + 2);
    unsigned s1 = 0;
    unsigned s2 = 0;
    for (std::uint8_t b : body) {
        s1 = (s1 + b) % 255;
        s2 = (s2 + s1) % 255;
    }
    const unsigned c0 = (510 - s1 - s2) % 255;
    const unsigned c1 = s2;
    body.push_back(static_cast<std::uint8_t>(c0 == 0 ? 255 : c0));
    body.push_back(static_cast<std::uint8_t>(c1 == 0 ? 255 : c1));
    return body;
}

inline Bytes doubled(const Bytes &body) {
    Bytes out;
    for (std::uint8_t b : body) {
        out.push_back(b);
        if (b == codec::DLE) out.push_back(b);
    }
    return out;
}

inline Bytes framed(const Bytes &body) {
    Bytes out{codec::DLE, codec::STX};
    const Bytes inner = doubled(body);
    out.insert(out.end(), inner.begin(), inner.end());
    out.push_back(codec::DLE);
    out.push_back(codec::ETX);
    return out;
}

inline Bytes reference_packet(std::uint8_t address, std::uint8_t control, const Bytes &payload) {
    return framed(reference_body(address, control, payload));
}

inline Bytes concat(const Bytes &a, const Bytes &b) {
    Bytes out(a.size() + b.size());
    std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), out.begin()));
    return out;
}

// The data packet "abc" to address 1 with sequence 1, and its body.
inline const Bytes kDataAbc = hex("10 02 01 11 61 62 63 31 95 10 03");
inline const Bytes kBodyAbc = hex("01 11 61 62 63 31 95");

struct BuildCase {
    std::string name;
    std::int32_t address;
    std::int32_t type;
    std::int32_t sequence;
    Bytes payload;
    std::int32_t output_size;
    std::int32_t result;
    // What the output holds from its first byte after the call; every byte
    // behind these must be untouched.
    Bytes written;
};

// The builder's worked examples, with what a failed build leaves behind.
inline std::vector<BuildCase> builder_examples() {
    const Bytes long_61_254(254, 0x61);
    const Bytes long_61_255(255, 0x61);
    const Bytes long_10_250(250, 0x10);
    const Bytes long_10_254(254, 0x10);
    const Bytes opening{codec::DLE, codec::STX};
    return {
        {"data abc", 1, 1, 1, hex("61 62 63"), KLOV_PACKET_MAX, 11, hex("10 02 01 11 61 62 63 31 95 10 03")},
        {"init", 1, 0, 0, {}, KLOV_PACKET_MAX, 8, hex("10 02 01 00 FC 02 10 03")},
        {"ack from 5", 5, 2, 0, {}, KLOV_PACKET_MAX, 8, hex("10 02 05 02 EC 0C 10 03")},
        {"response OK", 5, 3, 7, hex("4F 4B"), KLOV_PACKET_MAX, 10, hex("10 02 05 73 4F 4B 94 58 10 03")},
        {"C0 is 255", 1, 1, 1, hex("64"), KLOV_PACKET_MAX, 9, hex("10 02 01 11 64 FF 89 10 03")},
        {"C0 is DLE", 1, 1, 1, hex("67 38"), KLOV_PACKET_MAX, 11, hex("10 02 01 11 67 38 10 10 3E 10 03")},
        {"C1 is DLE", 1, 1, 1, hex("30 78"), KLOV_PACKET_MAX, 11, hex("10 02 01 11 30 78 35 10 10 10 03")},
        {"address 16", 16, 1, 2, hex("10 10"), KLOV_PACKET_MAX, 13, hex("10 02 10 10 21 10 10 10 10 DA D3 10 03")},
        {"abc, size 11", 1, 1, 1, hex("61 62 63"), 11, 11, hex("10 02 01 11 61 62 63 31 95 10 03")},
        {"abc, size 10: nothing written", 1, 1, 1, hex("61 62 63"), 10, -1, {}},
        {"C0 is DLE, size 10: doubled body, no closing", 1, 1, 1, hex("67 38"), 10, -1,
         hex("10 02 01 11 67 38 10 10 3E")},
        {"address 16, size 10: undoubled body", 16, 1, 2, hex("10 10"), 10, -1, hex("10 02 10 21 10 10 DA D3")},
        {"address 16, size 12: doubled body, no closing", 16, 1, 2, hex("10 10"), 12, -1,
         hex("10 02 10 10 21 10 10 10 10 DA D3")},
        {"address 16, size 13", 16, 1, 2, hex("10 10"), 13, 13, hex("10 02 10 10 21 10 10 10 10 DA D3 10 03")},
        {"254 bytes 61", 1, 1, 1, long_61_254, 512, 262, reference_packet(0x01, 0x11, long_61_254)},
        {"255 bytes 61: undoubled body", 1, 1, 1, long_61_255, 512, -1,
         concat(opening, reference_body(0x01, 0x11, long_61_255))},
        {"250 bytes 10", 1, 1, 1, long_10_250, 512, 508, reference_packet(0x01, 0x11, long_10_250)},
        {"254 bytes 10: undoubled body", 1, 1, 1, long_10_254, 512, -1,
         concat(opening, reference_body(0x01, 0x11, long_10_254))},
    };
}

}  // namespace klov::testing::codec_tests
