// The traffic log read back by the parser of `klov log`: every record the
// library's writer composes, whatever the frame holds, is parsed into the
// same direction, time and bytes. The writer and the reader are tested
// against each other, not against a third copy of the record format.
#include <klov32.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "log/traffic_log.hpp"
#include "log_records.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

Bytes built(std::int32_t type, const std::string &payload) {
    std::array<std::uint8_t, KLOV_PACKET_MAX> out{};
    const std::int32_t n = klov_make_packet(1, type, 2, reinterpret_cast<const std::uint8_t *>(payload.data()),
                                            static_cast<std::int32_t>(payload.size()), out.data(), KLOV_PACKET_MAX);
    return Bytes(out.begin(), out.begin() + n);
}

TEST(LogRoundTrip, EveryRecordTheWriterComposesReadsBackAsItsFrame) {
    struct Case {
        const char *name;
        std::int32_t direction;
        Bytes frame;
    };
    Bytes every_byte(256);
    for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = static_cast<std::uint8_t>(i);
    const std::vector<Case> cases{
        {"an initialize packet", log::TX, hex("10 02 01 00 FC 02 10 03")},
        {"a body received", log::RX, hex("05 02 EC 0C")},
        {"an empty body", log::RX, {}},
        {"a zero byte ends the raw text early", log::RX, hex("00 13 41 AC 00")},
        {"a payload that looks like a record's end", log::TX,
         built(TYPE_DATA, "x TxBytes= +001| BytesSent=1   \nTime=00:00:00.000 Tx=")},
        {"a line feed and a carriage return", log::TX, built(TYPE_RESPONSE, "a\r\nb")},
        {"every byte value", log::RX, every_byte},
        {"the longest frame", log::TX, Bytes(KLOV_PACKET_MAX, 0x10)},
    };
    fake_clock().local = {14, 3, 7, 250};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto areas = std::make_unique<log::record_areas>();
        const std::size_t n =
            log::compose_record(*areas, c.direction, c.frame.data(), static_cast<std::int32_t>(c.frame.size()));
        // The record stands from the area's second character on.
        const auto *text = reinterpret_cast<const std::uint8_t *>(areas->line_area.data() + 1);
        const tool::log_parse parse = tool::parse_log({text, n});
        ASSERT_EQ(parse.records, 1u);
        ASSERT_EQ(parse.problems, 0u);
        const auto &record = std::get<tool::log_record>(parse.entries.at(0));
        EXPECT_EQ(record.direction, c.direction == log::TX ? tool::traffic_way::sent : tool::traffic_way::received);
        EXPECT_EQ(record.frame, c.frame);
        EXPECT_EQ(record.hour, 14);
        EXPECT_EQ(record.minute, 3);
        EXPECT_EQ(record.second, 7);
        EXPECT_EQ(record.millisecond, 250);
    }
}

}  // namespace
}  // namespace klov::testing
