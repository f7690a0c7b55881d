// Drives the caller-buffer receive path: a slave at a fuzzed address, then a
// sequence of is_klov_packet and klov_validate_data calls over fuzzed chunks,
// lengths and buffer sizes. Nothing may be written beyond the buffer size
// the caller declared, and results stay within their ranges.
#include <klov32.h>

#include <algorithm>
#include <array>

#include "fuzz_common.hpp"
#include "support/fakes.hpp"

namespace {

constexpr std::size_t kRoom = 700;  // more than the 512 bytes ever taken
constexpr std::uint8_t kCanary = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    klov::testing::reset_library_state();
    klov::fuzz::Input in(data, size);
    const std::int32_t address = in.byte() < 16 ? in.int32() : in.byte();
    const std::int32_t prepared = klov_slave_initialize(0, address);
    KLOV_FUZZ_CHECK(prepared == 8 || prepared == 9);

    while (!in.empty()) {
        const std::uint8_t op = in.byte();
        std::array<std::uint8_t, kRoom + 16> buffer{};
        buffer.fill(kCanary);
        const std::size_t filled = in.take(buffer.data(), in.byte() % 3 == 0 ? 64 : kRoom);
        std::int32_t length =
            op & 0x80 ? in.length(static_cast<std::int32_t>(kRoom)) : static_cast<std::int32_t>(filled);
        if (length > static_cast<std::int32_t>(kRoom)) length = static_cast<std::int32_t>(kRoom);
        if (op & 1) {
            const std::array<std::uint8_t, kRoom + 16> before = buffer;
            const std::int32_t r = is_klov_packet(op, buffer.data(), length);
            KLOV_FUZZ_CHECK(r == 0 || r == 1);
            KLOV_FUZZ_CHECK(buffer == before);  // the caller's bytes are not changed
        } else {
            std::int32_t buffer_size = static_cast<std::int32_t>(in.byte() % 2 ? in.byte() : 512);
            if (op & 0x40) buffer_size = -static_cast<std::int32_t>(in.byte());
            const std::array<std::uint8_t, kRoom + 16> before = buffer;
            const std::int32_t length_in = length;
            const std::int32_t r = klov_validate_data(op, buffer.data(), &length, buffer_size);
            KLOV_FUZZ_CHECK(r == 0 || r == 1);
            if (r == 1) {
                // Every accepted body holds its header and check bytes, so
                // even an empty payload needs a buffer size of 0 or more.
                KLOV_FUZZ_CHECK(length >= 0 && length <= KLOV_RECEIVE_PAYLOAD_MAX && length <= buffer_size);
            } else {
                KLOV_FUZZ_CHECK(length == length_in);
            }
            // The payload lands at the start of buffer and nowhere else.
            const std::size_t writable = buffer_size > 0 ? static_cast<std::size_t>(buffer_size) : 0;
            for (std::size_t i = writable; i < buffer.size(); ++i) KLOV_FUZZ_CHECK(buffer[i] == before[i]);
        }
    }
    return 0;
}
