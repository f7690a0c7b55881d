// Runs master and slave functions over the fake port, fed with fuzzed bytes
// between calls and with a fuzzed clock. Results stay within their ranges,
// no buffer is overrun, every packet written to the port is well formed, and
// the blocking initialize always ends.
#include <klov32.h>

#include <algorithm>
#include <array>

#include "fuzz_common.hpp"
#include "master/master.hpp"
#include "slave/slave.hpp"
#include "state.hpp"
#include "support/fakes.hpp"

namespace {

// Fills output buffers before a call, so a write past the room the library was given shows up as a
// changed byte.
constexpr std::uint8_t kCanary = 0x5A;

// Undoes the framing of a written packet by hand, without the receiver's
// length limit (a 254-byte payload makes a body the receiver drops).
void check_written_packets() {
    // Works on the wire bytes alone and shares no code with the library's decoder, so an encoder
    // fault cannot be hidden by a matching decoder fault.
    for (const auto &bytes : klov::testing::fake_port().writes()) {
        if (bytes.empty()) continue;  // a slave that answers a repeat before any build sends nothing
        KLOV_FUZZ_CHECK(bytes.size() >= 8 && bytes.size() <= 512);
        KLOV_FUZZ_CHECK(bytes[0] == 0x10 && bytes[1] == 0x02);
        KLOV_FUZZ_CHECK(bytes[bytes.size() - 2] == 0x10 && bytes.back() == 0x03);
        std::uint32_t sum = 0;
        std::size_t body = 0;
        // Stops before the closing DLE ETX, so the look at bytes[i + 1] stays inside the packet; a
        // doubled DLE counts once in both sum and body.
        for (std::size_t i = 2; i + 2 < bytes.size(); ++i) {
            if (bytes[i] == 0x10) {
                KLOV_FUZZ_CHECK(bytes[i + 1] == 0x10);  // every DLE inside is doubled
                ++i;
            }
            sum += bytes[i];
            ++body;
        }
        // From address, control and two check bytes with no payload (4) up to the same four around
        // 254 payload bytes (258).
        KLOV_FUZZ_CHECK(body >= 4 && body <= 258);
        // The sum includes the check bytes, which bring it to a multiple of 255.
        KLOV_FUZZ_CHECK(sum % 255 == 0);
    }
    // Dropping the recorded calls makes the next step check only the packets it wrote itself.
    klov::testing::fake_port().calls.clear();
}

// Sequence numbers fill four bits of the control byte, hence 0 to 15; a tx_length of -1 is allowed
// beside real packet lengths.
void check_invariants() {
    const auto &m = klov::state.master_state;
    KLOV_FUZZ_CHECK(m.address >= 0 && m.address <= 255);
    for (std::int32_t s : m.sequence_table) KLOV_FUZZ_CHECK(s >= 0 && s <= 15);
    KLOV_FUZZ_CHECK(m.tx_length >= -1 && m.tx_length <= 512);
    const auto &s = klov::state.slave_state;
    KLOV_FUZZ_CHECK(s.last_sequence >= 0 && s.last_sequence <= 15);
    KLOV_FUZZ_CHECK(s.tx_length >= -1 && s.tx_length <= 512);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The plain functions share one process-wide line context, so state left by an earlier input
    // would make a failure impossible to reproduce from its own bytes.
    klov::testing::reset_library_state();
    auto &port = klov::testing::fake_port();
    auto &clock = klov::testing::fake_clock();
    port = klov::testing::FakePort{};
    clock = klov::testing::FakeClock{};
    klov::testing::set_log_directory("/nonexistent/klov-fuzz");

    klov::fuzz::Input in(data, size);
    if (in.byte() & 1) klov_slave_initialize(0, in.byte() & 1 ? in.int32() : in.byte());
    std::array<std::uint8_t, 300> payload{};

    for (int steps = 0; steps < 64 && !in.empty(); ++steps) {
        // Bytes arrive, time passes.
        std::array<std::uint8_t, 96> arriving{};
        const std::size_t n = in.take(arriving.data(), in.byte() % arriving.size());
        port.feed(std::span<const std::uint8_t>(arriving.data(), n));
        // Up to 255 x 40 = 10200 ms per step, while the longest timeout passed below is 2550 ms,
        // so one step can jump past a whole wait.
        clock.now += static_cast<std::uint32_t>(in.byte()) * 40u;
        clock.step = in.byte() % 4;

        std::array<std::uint8_t, 300> buffer{};
        buffer.fill(kCanary);
        // Gives 0 to 255, or 0 or -1 for a caller without room; at least 45 of the 300 bytes
        // therefore stay canaries.
        const std::int32_t buffer_size = in.byte() % 2 ? in.byte() : (in.byte() % 2 ? 0 : -1);
        const std::size_t writable = buffer_size > 0 ? static_cast<std::size_t>(buffer_size) : 0;
        // A marker value: klov_get_response must leave it alone unless it returns 1, whereas
        // klov_get_data must set it to 0.
        std::int32_t length = 77;

        // The two receive polls take two values each, so half of the selector values read from the
        // port.
        switch (in.byte() % 8) {
        case 0: {
            // The cap of 260 keeps reads inside the 300-byte payload yet still exceeds the
            // 254-byte limit, so refusals are exercised too.
            const std::int32_t len = in.length(260);
            const std::int32_t r =
                klov_send_data(1, in.byte() & 1 ? in.int32() : in.byte(), in.byte() * 10u,
                               static_cast<std::int8_t>(in.byte()), payload.data(), len > 260 ? 260 : len);
            KLOV_FUZZ_CHECK(r == 0 || r == 1);
            break;
        }
        case 1:
        case 2: {
            const std::int32_t r = klov_get_response(1, buffer.data(), &length, buffer_size);
            KLOV_FUZZ_CHECK(r >= -1 && r <= 1);
            if (r == 1)
                KLOV_FUZZ_CHECK(length >= 0 && length <= 253 && length <= std::max(buffer_size, 0));
            else
                KLOV_FUZZ_CHECK(length == 77);
            break;
        }
        case 3:
        case 4: {
            const std::int32_t r = klov_get_data(1, buffer.data(), &length, buffer_size);
            KLOV_FUZZ_CHECK(r == 0 || r == 1);
            if (r == 1)
                KLOV_FUZZ_CHECK(length >= 0 && length <= 253 && length <= std::max(buffer_size, 0));
            else
                KLOV_FUZZ_CHECK(length == 0);
            break;
        }
        case 5: {
            const std::int32_t len = in.length(260);
            const std::int32_t r = klov_send_response(1, payload.data(), len > 260 ? 260 : len);
            KLOV_FUZZ_CHECK(r == 0 || (r >= 8 && r <= 512));
            break;
        }
        case 6: {
            // The 16 bytes beyond the 512 the builder may fill catch an overrun.
            std::array<std::uint8_t, 512 + 16> out{};
            out.fill(kCanary);
            const std::int32_t len = in.length(260);
            const std::int32_t r =
                klov_master_build_packet(0, in.byte(), 0, 0, payload.data(), len > 260 ? 260 : len, out.data());
            KLOV_FUZZ_CHECK(r == -1 || (r >= 8 && r <= 512));
            for (std::size_t i = 512; i < out.size(); ++i) KLOV_FUZZ_CHECK(out[i] == kCanary);
            break;
        }
        default:
            if (in.byte() % 8 == 0) {
                // Time must move for the blocking exchange to end.
                clock.step = 50u + in.byte();
                const std::int32_t r = klov_master_initialize(1);
                KLOV_FUZZ_CHECK(r == 0 || r == 1);
                // Whether the slave answered or the tries ran out, no exchange may remain pending.
                KLOV_FUZZ_CHECK(klov::state.master_state.tries_left == 0);
            } else {
                KLOV_FUZZ_CHECK(klov_get_retries(in.byte() % 2) >= 0);
            }
            break;
        }
        // Checked after every case; with a size of 0 or -1 the whole buffer must be untouched.
        for (std::size_t i = writable; i < buffer.size(); ++i) KLOV_FUZZ_CHECK(buffer[i] == kCanary);
        check_invariants();
        check_written_packets();
    }
    return 0;
}
