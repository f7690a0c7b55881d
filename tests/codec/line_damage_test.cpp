// What the receiver's check catches on a damaged line. A single flipped bit
// changes a body's byte sum by a power of two, never by a multiple of 255, so
// the body is refused. The check tests only that sum, so two flips that
// cancel (the same bit up in one byte and down in another) pass; the soak
// over a noisy line measures how often that happens.
#include <klov32.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <tuple>

#include "codec/constants.hpp"
#include "codec/decoder.hpp"
#include "codec/parser.hpp"
#include "support/codec_steps.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

Bytes build(std::int32_t address, std::int32_t type, std::int32_t sequence, const Bytes &payload) {
    Bytes packet(KLOV_PACKET_MAX);
    const std::int32_t n = klov_make_packet(address, type, sequence, payload.data(),
                                            static_cast<std::int32_t>(payload.size()), packet.data(), KLOV_PACKET_MAX);
    EXPECT_GT(n, 0);
    packet.resize(static_cast<std::size_t>(n));
    return packet;
}

// The parse result of the first body the bytes complete on a fresh decoder,
// or -1 when they complete none.
std::int32_t receive(const Bytes &wire) {
    codec::packet_decoder decoder{};
    for (std::uint8_t b : wire) {
        const std::int32_t length = decoder_step(decoder, b);
        if (length >= 0) {
            codec::body_header header{};
            Bytes destination(KLOV_PACKET_MAX);
            return codec::parse_body(header, destination.data(), KLOV_PACKET_MAX, decoder.body.data(), length);
        }
    }
    return -1;
}

std::vector<Bytes> sample_packets() {
    std::vector<Bytes> packets = {
        build(1, TYPE_DATA, 1, {0x61, 0x62, 0x63}),
        build(5, TYPE_ACK, 0, {}),
        build(16, TYPE_DATA, 2, {0x10, 0x10}),
        build(255, TYPE_RESPONSE, 15, Bytes(KLOV_RECEIVE_PAYLOAD_MAX, 0xFF)),
        build(0, TYPE_DATA, 7, Bytes(200, 0x00)),
    };
    std::mt19937 random(7);
    for (int i = 0; i < 20; ++i) {
        Bytes payload(random() % 254);
        for (auto &b : payload) b = static_cast<std::uint8_t>(random() % 3 == 0 ? 0x10 : random());
        Bytes packet(KLOV_PACKET_MAX);
        const std::int32_t n =
            klov_make_packet(static_cast<std::int32_t>(random()), TYPE_DATA, i, payload.data(),
                             static_cast<std::int32_t>(payload.size()), packet.data(), KLOV_PACKET_MAX);
        if (n > 0 && payload.size() <= 253) {
            packet.resize(static_cast<std::size_t>(n));
            packets.push_back(packet);
        }
    }
    return packets;
}

class LineDamage : public LibraryTest {};

// Every flip of one bit of one body byte on the wire, where neither the byte
// nor its damaged form is a DLE (those change the framing itself, not just
// the body), is refused.
TEST_F(LineDamage, EverySingleBitFlipInsideABodyIsRefused) {
    std::size_t flips = 0;
    for (const Bytes &packet : sample_packets()) {
        ASSERT_GE(receive(packet), 0) << to_hex(packet);
        for (std::size_t at = 2; at + 2 < packet.size(); ++at) {
            for (int bit = 0; bit < 8; ++bit) {
                const auto damaged_byte = static_cast<std::uint8_t>(packet[at] ^ (1u << bit));
                if (packet[at] == codec::DLE || damaged_byte == codec::DLE) continue;
                Bytes wire = packet;
                wire[at] = damaged_byte;
                ASSERT_EQ(receive(wire), -1) << "byte " << at << " bit " << bit << " of " << to_hex(packet);
                ++flips;
            }
        }
    }
    EXPECT_GT(flips, 10000u);
}

// The same bit flipped up in one byte and down in another leaves the byte
// sum as it was; the second sum weighs the two bytes differently and
// refuses the body.
TEST_F(LineDamage, TwoFlipsThatCancelInTheByteSumAreRefused) {
    const Bytes packet = build(1, TYPE_DATA, 1, {0x61, 0x62, 0x63});  // 10 02 01 11 61 62 63 31 95 10 03
    for (const auto &[first, second, mask] : {std::tuple{4, 6, 0x02}, std::tuple{2, 5, 0x01}, std::tuple{3, 4, 0x10}}) {
        Bytes wire = packet;
        wire[static_cast<std::size_t>(first)] ^= static_cast<std::uint8_t>(mask);
        wire[static_cast<std::size_t>(second)] ^= static_cast<std::uint8_t>(mask);
        std::uint32_t sent = 0, received = 0;
        for (std::size_t i = 2; i + 2 < packet.size(); ++i) {
            sent += packet[i];
            received += wire[i];
        }
        SCOPED_TRACE(to_hex(wire));
        ASSERT_EQ(sent % 255, received % 255) << "a pair the byte sum cannot see";
        EXPECT_EQ(receive(wire), -1);
    }
}

// What sums modulo 255 cannot see: a byte 00 received as FF (or FF as 00)
// changes neither sum. Such a body still passes; nothing but a stronger
// check could refuse it.
TEST_F(LineDamage, ZeroReceivedAsFFStillPasses) {
    const Bytes packet = build(1, TYPE_DATA, 1, {0x61, 0x00, 0x63});
    Bytes wire = packet;
    ASSERT_EQ(wire[5], 0x00);
    wire[5] = 0xFF;
    EXPECT_EQ(receive(wire), 3);
}

}  // namespace
}  // namespace klov::testing
