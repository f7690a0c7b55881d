// Builder and receiver together: what one side builds, the other gets back.
#include <klov32.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "codec/constants.hpp"
#include "codec/decoder.hpp"
#include "codec/parser.hpp"
#include "codec_cases.hpp"
#include "state.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

using namespace codec_tests;

// payload_length is what parse_body returned, and payload holds just that many bytes of the
// destination buffer.
struct Parsed {
    std::int32_t payload_length;
    codec::body_header header;
    Bytes payload;
};

// Decodes bytes in two calls split after split bytes and parses the body.
std::optional<Parsed> receive(const Bytes &packet, std::size_t split) {
    // A split equal to the packet's size hands everything over in this one call, and its result is
    // then used as the final one. A split beyond the size would read past the packet, so callers
    // stay within it.
    const codec::run_result first =
        codec::decode_buffer_packet(state.buffer_decoder, packet.data(), static_cast<std::int32_t>(split));
    const codec::run_result run = split < packet.size()
                                      ? codec::decode_buffer_packet(state.buffer_decoder, packet.data() + split,
                                                                    static_cast<std::int32_t>(packet.size() - split))
                                      : first;
    // A non-negative length means a completed body. With bytes still to come, the first part must
    // not complete one, so an early completion counts as failure just as a packet that never
    // completes does.
    if (split < packet.size() && first.length >= 0) return std::nullopt;
    if (run.length < 0) return std::nullopt;
    Parsed parsed{};
    // Sized to the full capacity that parse_body is told it may fill, and cut to the parsed length
    // below.
    Bytes destination(KLOV_PACKET_MAX, 0);
    parsed.payload_length = codec::parse_body(parsed.header, destination.data(), KLOV_PACKET_MAX, run.body, run.length);
    if (parsed.payload_length < 0) return std::nullopt;
    parsed.payload.assign(destination.begin(), destination.begin() + parsed.payload_length);
    return parsed;
}

class RoundTrip : public LibraryTest {};

TEST_F(RoundTrip, EveryBuiltExampleDecodesToItsFieldsExceptThe258ByteBody) {
    for (const BuildCase &c : builder_examples()) {
        // A negative result marks an example the builder refuses, which leaves no packet to
        // decode.
        if (c.result < 0) continue;
        SCOPED_TRACE(c.name);
        reset_library_state();
        const std::optional<Parsed> parsed = receive(c.written, c.written.size());
        // The body carries four bytes besides the payload, so 254 makes 258.
        if (c.payload.size() == 254) {
            // The decoder drops a body at its 258th byte.
            EXPECT_FALSE(parsed.has_value());
            // Dropping the body must also leave the decoder outside a packet with nothing stored.
            EXPECT_FALSE(state.buffer_decoder.in_packet);
            EXPECT_EQ(state.buffer_decoder.length, 0);
            continue;
        }
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->header.address, c.address);
        EXPECT_EQ(parsed->header.type, c.type);
        EXPECT_EQ(parsed->header.sequence, c.sequence);
        EXPECT_EQ(to_hex(parsed->payload), to_hex(c.payload));
    }
}

TEST_F(RoundTrip, LargestPayloadThatReachesAReceiverIs253Bytes) {
    // The two sizes straddle the limit: 253 + 4 = 257 body bytes get through, 254 + 4 = 258 do
    // not.
    for (std::size_t size : {253u, 254u}) {
        SCOPED_TRACE(size);
        reset_library_state();
        const Bytes payload(size, 0x61);
        std::uint8_t out[KLOV_PACKET_MAX];
        const std::int32_t length =
            klov_make_packet(1, TYPE_DATA, 1, payload.data(), static_cast<std::int32_t>(size), out, KLOV_PACKET_MAX);
        // The builder accepts both sizes, so the difference below comes from the receiving side
        // alone.
        ASSERT_GT(length, 0);
        EXPECT_EQ(is_klov_packet(0, out, length), size == 253 ? 1 : 0);
    }
}

TEST_F(RoundTrip, RandomPayloadsComeBackWithTheirAddressTypeAndSequence) {
    // The fixed seed repeats the same sequence of payloads on each run with the same library, so a
    // failing length and round can be reproduced.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> any_byte(0, 255);
    for (int length = 0; length <= codec::MAX_RECEIVED_PAYLOAD; ++length) {
        for (int round = 0; round < 4; ++round) {
            // Rounds 1 and 3 are DLE-heavy: half and all of the payload is
            // DLE, which is doubled on the wire and may outgrow 512 bytes.
            std::bernoulli_distribution is_dle(round == 1 ? 0.5 : round == 3 ? 1.0 : 0.0);
            Bytes payload(static_cast<std::size_t>(length));
            for (std::uint8_t &b : payload) {
                // Rounds 0 and 2 always take the second branch, where a DLE can still turn up by
                // chance.
                b = is_dle(random) ? codec::DLE : static_cast<std::uint8_t>(any_byte(random));
            }
            const int address = any_byte(random);
            // Type and sequence get four bits each because they share one byte: sequence 3 and
            // type 2 travel as 0x32.
            const int type = any_byte(random) & 0x0F;
            const int sequence = any_byte(random) & 0x0F;
            SCOPED_TRACE("length " + std::to_string(length) + " round " + std::to_string(round));

            const Bytes expected = reference_packet(static_cast<std::uint8_t>(address),
                                                    static_cast<std::uint8_t>(sequence << 4 | type), payload);
            GuardedBuffer out(KLOV_PACKET_MAX, 0xA5);
            const std::int32_t built =
                klov_make_packet(address, type, sequence, payload.data(), length, out.data(), KLOV_PACKET_MAX);
            // Checked before the result is looked at, so that a refused build is also held to
            // staying inside the buffer.
            ASSERT_TRUE(out.guards_intact());
            if (expected.size() > 512) {
                // Too many DLE bytes for 512: refused, and nothing to decode.
                ASSERT_EQ(built, -1);
                continue;
            }
            // The size must match first: it proves built is positive before it is used as the end
            // of the range.
            ASSERT_EQ(built, static_cast<std::int32_t>(expected.size()));
            const Bytes packet(out.data(), out.data() + built);
            ASSERT_EQ(packet, expected);

            reset_library_state();
            // The remainder plus one lies between 1 and the packet's size, so the first call is
            // never empty: a draw of 200 with 60 bytes gives 200 % 60 + 1 = 21. A draw that gives
            // 60 means a single call.
            const std::size_t split = static_cast<std::size_t>(any_byte(random)) % packet.size() + 1;
            const std::optional<Parsed> parsed = receive(packet, split);
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(parsed->header.address, address);
            EXPECT_EQ(parsed->header.type, type);
            EXPECT_EQ(parsed->header.sequence, sequence);
            EXPECT_EQ(parsed->payload, payload);
        }
    }
}

}  // namespace
}  // namespace klov::testing
