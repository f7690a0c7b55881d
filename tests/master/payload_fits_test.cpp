// klov_payload_fits: whether a payload crosses the line under every sequence
// number, asked once before anything is sent.
#include <klov32.h>

#include <array>
#include <cstdint>
#include <vector>

#include "support/fakes.hpp"

namespace klov::testing {
namespace {

// The sequence numbers under which a data packet with this payload builds.
int builds_under(std::int32_t address, const Bytes &payload) {
    std::array<std::uint8_t, KLOV_PACKET_MAX> out{};
    int count = 0;
    for (std::int32_t sequence = 0; sequence < 16; ++sequence) {
        count += klov_make_packet(address, TYPE_DATA, sequence, payload.data(),
                                  static_cast<std::int32_t>(payload.size()), out.data(), KLOV_PACKET_MAX) > 0
                     ? 1
                     : 0;
    }
    return count;
}

std::int32_t fits(std::int32_t address, const Bytes &payload) {
    return klov_payload_fits(address, payload.data(), static_cast<std::int32_t>(payload.size()));
}

TEST(PayloadFits, LengthsAndArguments) {
    EXPECT_EQ(fits(5, {}), 1);
    EXPECT_EQ(fits(5, Bytes(KLOV_RECEIVE_PAYLOAD_MAX, 0x41)), 1);
    EXPECT_EQ(fits(5, Bytes(KLOV_PAYLOAD_MAX, 0x41)), 0) << "built, but no receiver takes it";
    EXPECT_EQ(fits(5, Bytes(KLOV_PAYLOAD_MAX + 1, 0x41)), 0);
    EXPECT_EQ(klov_payload_fits(5, nullptr, 0), 1);
    EXPECT_EQ(klov_payload_fits(5, nullptr, 1), 0);
    const std::uint8_t byte = 0x41;
    EXPECT_EQ(klov_payload_fits(5, &byte, -1), 0);
}

TEST(PayloadFits, AnyPayloadUpToTheSafeMaximumFits) {
    // The worst case: every byte a DLE, the address too.
    const Bytes dles(KLOV_ANY_PAYLOAD_MAX, 0x10);
    EXPECT_EQ(builds_under(16, dles), 16);
    EXPECT_EQ(fits(16, dles), 1);
}

TEST(PayloadFits, APayloadThatBuildsUnderSomeSequenceNumbersOnlyIsRefused) {
    // 252 bytes, all but one DLE, to address 16 (a DLE as well): the packet
    // fits 512 bytes only when neither check byte is a DLE too, which
    // changes with the sequence number.
    bool found = false;
    for (int other = 0; other < 256 && !found; ++other) {
        Bytes payload(252, 0x10);
        payload[0] = static_cast<std::uint8_t>(other);
        const int under = builds_under(16, payload);
        if (under == 0 || under == 16) continue;
        found = true;
        EXPECT_EQ(fits(16, payload), 0) << "builds under " << under << " of 16";
    }
    ASSERT_TRUE(found) << "no payload that builds under some sequence numbers only";
}

}  // namespace
}  // namespace klov::testing
