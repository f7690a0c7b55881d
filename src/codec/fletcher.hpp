// The Fletcher sums modulo 255 and what is made of them: the two check bytes
// a sender appends, and the receiver's test of a body. The builder, the body
// parser and the wire reader of the tools all use these, so that a packet is
// checked the same way wherever it is read.
#pragma once

#include <cstdint>

#include "codec/constants.hpp"

namespace klov::codec {

// The first sum is the sum of the bytes, the second the sum of the running
// first sums; both modulo 255.
struct fletcher_sums {
    std::uint32_t first;
    std::uint32_t second;
};

inline fletcher_sums fletcher(const std::uint8_t *bytes, std::int32_t count) {
    std::uint32_t s1 = 0;
    std::uint32_t s2 = 0;
    if (count <= MAX_SENT_BODY) {
        // Unreduced sums: summing the unreduced running sums gives the
        // second sum up to a multiple of 255. That sum of running sums weighs
        // each byte by the number of running sums it is part of, so there is
        // no dependency from one byte to the next, and for so few bytes
        // neither sum can wrap in 32 bits.
        const auto n = static_cast<std::uint32_t>(count > 0 ? count : 0);
        for (std::uint32_t i = 0; i < n; ++i) {
            s1 += bytes[i];
            s2 += (n - i) * bytes[i];
        }
        return {s1 % 255, s2 % 255};
    }
    // Longer inputs never make a packet. Their sums are taken byte by byte as
    // the sender's definition has it: the first sum reduced at each byte, the
    // second an unreduced 32-bit sum of them.
    for (std::int32_t i = 0; i < count; ++i) {
        s1 += bytes[i];
        if (s1 >= 255) {
            s1 -= 255;
        }
        s2 += s1;
    }
    return {s1, s2 % 255};
}

struct check_bytes {
    std::uint8_t c0;
    std::uint8_t c1;
};

// The check bytes a sender appends to content with these sums: with them the
// sums of the whole body are both multiples of 255. Neither is ever 0: where
// the remainder is 0 the byte is 255.
inline check_bytes check_bytes_of(fletcher_sums content) {
    std::uint32_t t = content.second + content.first;
    if (t >= 255) {
        t -= 255;
    }
    const std::uint32_t c0 = 255 - t;
    std::uint32_t u = c0 + content.first;
    if (u >= 255) {
        u -= 255;
    }
    return {static_cast<std::uint8_t>(c0), static_cast<std::uint8_t>(255 - u)};
}

// The receiver's verdict on a body, tested in this order.
enum class body_verdict : std::uint8_t {
    ok,
    short_body,      // fewer than 4 bytes: no room for address, control byte and check bytes
    long_body,       // more than the 257 bytes a receiver delivers
    bad_sum,         // the byte sum is not a multiple of 255 (what C0 makes right)
    bad_second_sum,  // the byte sum is, the second sum is not: C1 wrong, or bytes reordered
};

struct body_check {
    body_verdict verdict;
    // The remainders of the two sums over the whole body, check bytes
    // included; both 0 for a body a correct sender made.
    fletcher_sums sums;

    bool ok() const { return verdict == body_verdict::ok; }
};

// The one test of a received body: its size, then both sums.
inline body_check check_body(const std::uint8_t *body, std::int32_t length) {
    const fletcher_sums sums = fletcher(body, length);
    if (length < BODY_OVERHEAD) {
        return {body_verdict::short_body, sums};
    }
    if (length > MAX_RECEIVED_BODY) {
        return {body_verdict::long_body, sums};
    }
    if (sums.first != 0) {
        return {body_verdict::bad_sum, sums};
    }
    if (sums.second != 0) {
        return {body_verdict::bad_second_sum, sums};
    }
    return {body_verdict::ok, sums};
}

}  // namespace klov::codec
