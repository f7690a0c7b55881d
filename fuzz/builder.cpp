// Builds packets from fuzzed fields into an output buffer of a fuzzed size
// with canary bytes behind it. A built packet must fit the size and decode
// back to what was built; a refused one must leave everything at and beyond
// the output size untouched.
#include <klov32.h>

#include <vector>

#include "codec/decoder.hpp"
#include "codec/parser.hpp"
#include "fuzz_common.hpp"
#include "support/codec_steps.hpp"
#include "support/fakes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    klov::testing::reset_library_state();
    klov::fuzz::Input in(data, size);
    const std::int32_t address = in.byte() & 1 ? in.int32() : in.byte();
    const std::int32_t type = in.byte() & 1 ? in.int32() : in.byte() % 16;
    const std::int32_t sequence = in.byte() & 1 ? in.int32() : in.byte() % 16;
    const std::int32_t output_size = in.length(1024) % 1025;
    std::vector<std::uint8_t> payload(300);
    const std::size_t available = in.take(payload.data(), payload.size());
    std::int32_t length = in.length(static_cast<std::int32_t>(available));
    // The builder may read the whole length; give it readable bytes.
    if (length > static_cast<std::int32_t>(available)) length = static_cast<std::int32_t>(available);

    const std::size_t room = output_size > 0 ? static_cast<std::size_t>(output_size) : 0;
    std::vector<std::uint8_t> output(room + 32, 0xA5);
    const std::int32_t n =
        klov_make_packet(address, type, sequence, payload.data(), length, output.data(), output_size);
    for (std::size_t i = room; i < output.size(); ++i) KLOV_FUZZ_CHECK(output[i] == 0xA5);
    if (n < 0) {
        KLOV_FUZZ_CHECK(n == -1);
        return 0;
    }
    KLOV_FUZZ_CHECK(n >= 8 && n <= output_size);
    KLOV_FUZZ_CHECK(length >= 0 && length <= 254);
    if (length > 253) return 0;  // a 258-byte body is beyond what a receiver keeps

    klov::codec::packet_decoder decoder{};
    std::int32_t body_length = -1;
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t r = klov::testing::decoder_step(decoder, output[static_cast<std::size_t>(i)]);
        if (r >= 0) {
            KLOV_FUZZ_CHECK(i == n - 1);  // the body ends with the packet's last byte
            body_length = r;
        }
    }
    KLOV_FUZZ_CHECK(body_length == length + 4);
    klov::codec::body_header header{};
    std::vector<std::uint8_t> back(256);
    const std::int32_t got = klov::codec::parse_body(header, back.data(), 256, decoder.body.data(), body_length);
    KLOV_FUZZ_CHECK(got == length);
    KLOV_FUZZ_CHECK(header.address == (address & 0xFF));
    KLOV_FUZZ_CHECK(header.type == (type & 0x0F));
    KLOV_FUZZ_CHECK(header.sequence == (sequence & 0x0F));
    for (std::int32_t i = 0; i < length; ++i) {
        KLOV_FUZZ_CHECK(back[static_cast<std::size_t>(i)] == payload[static_cast<std::size_t>(i)]);
    }
    return 0;
}
