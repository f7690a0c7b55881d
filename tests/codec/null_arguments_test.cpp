// Every exported function given NULL where it is also told there are bytes
// to read or room to write: the failure result, and nothing read, written
// or changed, neither in the library's state nor on the port.
#include <klov32.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "state.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

constexpr std::int32_t PORT = 3;
// What a function writes through its non-NULL length pointer, if anything.
constexpr std::int32_t SENTINEL = 0x5A5A;

struct null_case {
    const char *function;
    const char *call;
    std::int32_t expected;
    // Called with length pointing to SENTINEL (ignored where not needed).
    std::function<std::int32_t(std::int32_t *length)> invoke;
};

std::vector<null_case> null_cases() {
    static const std::uint8_t payload[3] = {0x61, 0x62, 0x63};
    static std::uint8_t room[KLOV_PACKET_MAX];
    return {
        {"klov_send_data", "data NULL, length 3", 0,
         [](std::int32_t *) { return klov_send_data(PORT, 5, 500, 2, nullptr, 3); }},
        {"klov_send_data", "data NULL, length INT32_MAX", 0,
         [](std::int32_t *) { return klov_send_data(PORT, 5, 500, 2, nullptr, INT32_MAX); }},
        {"klov_get_response", "buffer NULL, size 16", -1,
         [](std::int32_t *length) { return klov_get_response(PORT, nullptr, length, 16); }},
        {"klov_get_response", "length NULL", -1,
         [](std::int32_t *) { return klov_get_response(PORT, room, nullptr, KLOV_PACKET_MAX); }},
        {"klov_master_build_packet", "output NULL", -1,
         [](std::int32_t *) { return klov_master_build_packet(PORT, 5, 500, 2, payload, 3, nullptr); }},
        {"klov_master_build_packet", "data NULL, length 3", -1,
         [](std::int32_t *) { return klov_master_build_packet(PORT, 5, 500, 2, nullptr, 3, room); }},
        {"klov_get_data", "buffer NULL, size 16", 0,
         [](std::int32_t *length) { return klov_get_data(PORT, nullptr, length, 16); }},
        {"klov_get_data", "length NULL", 0,
         [](std::int32_t *) { return klov_get_data(PORT, room, nullptr, KLOV_PACKET_MAX); }},
        {"klov_send_response", "data NULL, length 3", 0,
         [](std::int32_t *) { return klov_send_response(PORT, nullptr, 3); }},
        {"klov_make_packet", "data NULL, length 3", -1,
         [](std::int32_t *) { return klov_make_packet(1, TYPE_DATA, 1, nullptr, 3, room, KLOV_PACKET_MAX); }},
        {"klov_make_packet", "output NULL, size 512", -1,
         [](std::int32_t *) { return klov_make_packet(1, TYPE_DATA, 1, payload, 3, nullptr, KLOV_PACKET_MAX); }},
        {"klov_validate_data", "buffer NULL, *length 11", 0,
         [](std::int32_t *length) {
             *length = 11;
             const std::int32_t result = klov_validate_data(PORT, nullptr, length, 0);
             // The count given is kept: nothing was taken.
             return *length == 11 ? (*length = SENTINEL, result) : 99;
         }},
        {"klov_validate_data", "buffer NULL, size 16", 0,
         [](std::int32_t *length) {
             *length = 0;
             const std::int32_t result = klov_validate_data(PORT, nullptr, length, 16);
             return *length == 0 ? (*length = SENTINEL, result) : 99;
         }},
        {"klov_validate_data", "length NULL", 0,
         [](std::int32_t *) { return klov_validate_data(PORT, room, nullptr, KLOV_PACKET_MAX); }},
        {"klov_build_response", "output NULL", 0,
         [](std::int32_t *) { return klov_build_response(PORT, payload, 3, nullptr); }},
        {"klov_build_response", "data NULL, length 3", 0,
         [](std::int32_t *) { return klov_build_response(PORT, nullptr, 3, room); }},
        {"is_klov_packet", "data NULL, length 11", 0, [](std::int32_t *) { return is_klov_packet(PORT, nullptr, 11); }},
        {"is_klov_packet", "data NULL, length INT32_MAX", 0,
         [](std::int32_t *) { return is_klov_packet(PORT, nullptr, INT32_MAX); }},
        {"klov_find_frame", "data NULL, length 11", -1,
         [](std::int32_t *) {
             klov_wire_frame frame{};
             return klov_find_frame(nullptr, 11, 0, &frame);
         }},
        {"klov_find_frame", "frame NULL", -1, [](std::int32_t *) { return klov_find_frame(payload, 3, 0, nullptr); }},
        {"klov_payload_fits", "data NULL, length 3", 0,
         [](std::int32_t *) { return klov_payload_fits(5, nullptr, 3); }},
    };
}

// The four functions without a pointer parameter: nothing to refuse.
const std::set<std::string> WITHOUT_POINTERS = {"klov_get_dll_version", "klov_get_log_failures", "klov_get_retries",
                                                "klov_master_initialize", "klov_slave_initialize"};

class NullArguments : public LibraryTest {
protected:
    // A state in which any step a refused call might take shows: a pending
    // exchange with a reply waiting on the port, a slave with a stored
    // answer, and half a packet in the buffer decoder.
    void prepare() {
        SetUp();
        klov_slave_initialize(0, 1);
        const std::uint8_t abc[3] = {0x61, 0x62, 0x63};
        ASSERT_EQ(klov_send_data(PORT, 5, 500, 2, abc, 3), 1);
        ASSERT_EQ(is_klov_packet(0, hex("10 02 01 11 61").data(), 5), 0);
        port.feed("10 02 05 12 CC 1C 10 03");
        port.calls.clear();
    }
};

TEST_F(NullArguments, EveryExportGetsItsFailureResultAndNothingChanges) {
    std::set<std::string> covered = WITHOUT_POINTERS;
    for (const null_case &c : null_cases()) {
        SCOPED_TRACE(std::string(c.function) + ": " + c.call);
        covered.insert(c.function);
        prepare();
        std::vector<unsigned char> before(sizeof state);
        std::memcpy(before.data(), &state, sizeof state);
        const std::size_t queued = port.receive_queue.size();
        std::int32_t length = SENTINEL;

        EXPECT_EQ(c.invoke(&length), c.expected);
        EXPECT_EQ(length, SENTINEL);
        EXPECT_TRUE(port.calls.empty()) << "the port was used";
        EXPECT_EQ(port.receive_queue.size(), queued);
        EXPECT_EQ(std::memcmp(before.data(), &state, sizeof state), 0) << "the library's state changed";

        // The exchange, the slave and the decoder go on as if nothing had
        // been called: the waiting reply is accepted, and the half packet
        // completes.
        std::uint8_t reply[KLOV_PACKET_MAX];
        EXPECT_EQ(klov_get_response(PORT, reply, &length, KLOV_PACKET_MAX), 1);
        EXPECT_EQ(length, 0);
        EXPECT_EQ(is_klov_packet(0, hex("62 63 31 95 10 03").data(), 6), 1);
    }

    // The table names every export.
    const std::set<std::string> exported = {
        "is_klov_packet",           "klov_build_response",    "klov_get_data",    "klov_get_dll_version",
        "klov_get_log_failures",    "klov_get_response",      "klov_get_retries", "klov_make_packet",
        "klov_master_build_packet", "klov_master_initialize", "klov_send_data",   "klov_send_response",
        "klov_slave_initialize",    "klov_validate_data",     "klov_find_frame",  "klov_payload_fits"};
    EXPECT_EQ(covered, exported);
#ifdef KLOV_EXPORTS_GOLDEN
    // ... and the list above is the list the shared library is checked
    // against.
    std::ifstream golden(KLOV_EXPORTS_GOLDEN);
    ASSERT_TRUE(golden) << KLOV_EXPORTS_GOLDEN;
    std::set<std::string> from_golden;
    // The per-line functions have their own table (tests/lines).
    for (std::string name; golden >> name;) {
        if (name.rfind("klov_line_", 0) != 0 && name != "klov_error_text") from_golden.insert(name);
    }
    EXPECT_EQ(from_golden, exported);
#endif
}

TEST_F(NullArguments, NullWithNothingToReadOrWriteIsAnOrdinaryCall) {
    // NULL with a count of 0 (or below) is allowed and means "no bytes".
    std::uint8_t out[KLOV_PACKET_MAX];
    EXPECT_EQ(klov_make_packet(1, TYPE_DATA, 1, nullptr, 0, out, KLOV_PACKET_MAX), 8);
    EXPECT_EQ(to_hex(Bytes(out, out + 8)), "10 02 01 11 DA 13 10 03");
    EXPECT_EQ(klov_make_packet(1, TYPE_DATA, 1, nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(klov_master_build_packet(0, 5, 0, 0, nullptr, 0, out), 8);
    EXPECT_EQ(is_klov_packet(0, nullptr, 0), 0);

    klov_slave_initialize(0, 1);
    std::int32_t length = 0;
    EXPECT_EQ(klov_validate_data(0, nullptr, &length, 0), 0);
    EXPECT_EQ(klov_build_response(0, nullptr, 0, out), 8);
    EXPECT_EQ(klov_send_response(PORT, nullptr, 0), 8);
    EXPECT_EQ(port.writes().size(), 1u);

    port.feed("10 02 01 11 61 62 63 31 95 10 03");
    length = SENTINEL;
    EXPECT_EQ(klov_get_data(PORT, nullptr, &length, 0), 0) << "a payload does not fit in no room";
    EXPECT_EQ(length, 0);

    // The build above used sequence number 1 of address 5, so this
    // exchange carries 2.
    EXPECT_EQ(klov_send_data(PORT, 5, 500, 2, nullptr, 0), 1);
    port.feed("10 02 05 22 AC 2C 10 03");
    EXPECT_EQ(klov_get_response(PORT, nullptr, &length, 0), 1);
}

}  // namespace
}  // namespace klov::testing
