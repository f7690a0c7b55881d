// What the soak's master and its driver share: the payload of each exchange.
#pragma once

#include "e2e_common.hpp"

#include <cstddef>
#include <cstdint>

namespace klov::soak {

using e2e::Bytes;

// The payload of exchange k: the next of the run's payloads (random lengths
// 0 to 253, random or DLE-heavy contents, the same for a seed), with the
// exchange number written over its first bytes, least significant byte
// first: all four bytes of it in payloads of 4 bytes or more, its low 16 or
// 24 bits in payloads of 2 or 3 bytes, so that every payload of 2 bytes or
// more names its exchange within a run of up to 65 536 exchanges. Payloads
// of 0 or 1 byte cannot; the driver counts their repeats by content (see
// soak_test.cpp). The number may add up to four DLE bytes, which the
// payloads leave room for.
inline Bytes payload_of(e2e::Payloads &payloads, std::uint32_t k) {
    Bytes payload = payloads.next();
    if (payload.size() >= 2) {
        for (std::size_t i = 0; i < payload.size() && i < 4; ++i) {
            payload[i] = static_cast<std::uint8_t>(k >> (8 * i));
        }
    }
    return payload;
}

}  // namespace klov::soak
