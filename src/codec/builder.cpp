#include "codec/builder.hpp"

#include <array>
#include <cstring>

#include "codec/fletcher.hpp"

namespace klov::codec {

std::int32_t append_check_bytes(std::uint8_t *body, std::int32_t count, std::int32_t capacity) {
    // 64-bit arithmetic: count + 2 must not wrap for a count near 2^31.
    if (static_cast<std::int64_t>(count) + 2 > capacity) {
        return -1;
    }
    const check_bytes checks = check_bytes_of(fletcher(body, count));
    body[count] = checks.c0;
    body[count + 1] = checks.c1;
    return count + 2;
}

std::int32_t stuff_escapes(std::uint8_t *body, std::int32_t count, std::int32_t capacity, std::uint8_t escape) {
    if (count > MAX_SENT_BODY) {
        return -1;
    }
    if (count <= 0) {
        return count;
    }
    // Count first: most bodies hold no DLE and are then already in place.
    std::int32_t escapes = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        escapes += body[i] == escape ? 1 : 0;
    }
    if (escapes == 0) {
        return count;
    }
    if (count + escapes > capacity) {
        return -1;
    }
    // The bytes from the first escape on are copied aside (on the stack: a
    // body is at most 258 bytes here) and written back doubled; the bytes
    // before it are already in place.
    std::int32_t first = 0;
    while (body[first] != escape) {
        ++first;
    }
    std::array<std::uint8_t, MAX_SENT_BODY> rest;
    const std::int32_t rest_count = count - first;
    std::memcpy(rest.data(), body + first, static_cast<std::size_t>(rest_count));
    std::int32_t out = first;
    for (std::int32_t i = 0; i < rest_count; ++i) {
        const std::uint8_t b = rest[static_cast<std::size_t>(i)];
        body[out++] = b;
        if (b == escape) {
            body[out++] = b;
        }
    }
    return out;
}

std::int32_t make_packet(std::int32_t address, std::int32_t type, std::int32_t sequence, const std::uint8_t *data,
                         std::int32_t length, std::uint8_t *output, std::int32_t output_size) {
    // A negative length is refused before anything is written, and the size
    // test is done in 64 bits so that a length near 2^31 cannot wrap past it.
    if (length < 0 || static_cast<std::int64_t>(output_size) < static_cast<std::int64_t>(length) + 8) {
        return -1;
    }
    output[0] = DLE;
    output[1] = STX;
    output[2] = static_cast<std::uint8_t>(address & 0xFF);
    output[3] = static_cast<std::uint8_t>(((sequence & 0x0F) << 4) | (type & 0x0F));
    if (length > 0) {
        std::memcpy(output + 4, data, static_cast<std::size_t>(length));
    }
    std::uint8_t *const body = output + 2;
    const std::int32_t with_checks = append_check_bytes(body, length + 2, output_size - 2);
    const std::int32_t doubled = stuff_escapes(body, with_checks, output_size - 2, DLE);
    if (doubled < 0) {
        return -1;
    }
    if (doubled + FRAME_OVERHEAD > output_size) {
        return -1;
    }
    body[doubled] = DLE;
    body[doubled + 1] = ETX;
    return doubled + FRAME_OVERHEAD;
}

}  // namespace klov::codec
