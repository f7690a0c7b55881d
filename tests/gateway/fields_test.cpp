// Fields out of an answer's payload: every type, both byte orders, offset
// and scale, and a payload too short for the field.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fields.hpp"

namespace klov::gateway {
namespace {

// One row of the table: a field description, the payload bytes it reads and what decode_field must
// return. An empty value means the field does not fit and no number may come back.
struct field_case {
    const char *what;
    field_type type;
    bool little;
    int offset;
    double scale;
    std::vector<std::uint8_t> payload;
    std::optional<double> value;
};

TEST(Fields, DecodeEveryTypeAndOrder) {
    // The values can be checked by hand. FF 38 is 65336 unsigned, less 65536 is -200. The scaled
    // row skips one byte, reads 0x00D7 = 215 and gets 21.5. The half float 0x4D60 has exponent 19
    // - 15 = 4 and fraction 352/1024, so 1.34375 * 16 = 21.5. The short row needs bytes 1 to 4 of
    // a payload that ends at byte 3.
    const field_case cases[] = {
        {"int8 negative", field_type::int8, false, 0, 1, {0xFE}, -2},
        {"uint8 at an offset", field_type::uint8, false, 2, 1, {0, 0, 0xFE}, 254},
        {"int16 big", field_type::int16, false, 0, 1, {0xFF, 0x38}, -200},
        {"int16 little", field_type::int16, true, 0, 1, {0x38, 0xFF}, -200},
        {"uint16 big scaled", field_type::uint16, false, 1, 0.1, {9, 0x00, 0xD7}, 21.5},
        {"int32 big", field_type::int32, false, 0, 1, {0xFF, 0xFF, 0xFF, 0xFE}, -2},
        {"uint32 little", field_type::uint32, true, 0, 1, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {"float32 big", field_type::float32, false, 0, 1, {0x41, 0xAC, 0x00, 0x00}, 21.5},
        {"float32 little", field_type::float32, true, 0, 1, {0x00, 0x00, 0xAC, 0x41}, 21.5},
        {"float16 big", field_type::float16, false, 0, 1, {0x4D, 0x60}, 21.5},
        {"float16 subnormal", field_type::float16, false, 0, 1, {0x00, 0x01}, std::ldexp(1.0, -24)},
        {"too short", field_type::uint32, false, 1, 1, {1, 2, 3, 4}, std::nullopt},
        {"empty", field_type::uint8, false, 0, 1, {}, std::nullopt},
    };
    for (const field_case &c : cases) {
        field_spec f;
        f.name = "v";
        f.type = c.type;
        f.little_endian = c.little;
        f.offset = c.offset;
        f.scale = c.scale;
        EXPECT_EQ(decode_field(f, c.payload), c.value) << c.what;
    }
}

TEST(Fields, JsonHasIntegersUnscaledNumbersScaledAndNullWhenShort) {
    std::vector<field_spec> fields(3);
    fields[0] = {"count", field_type::uint16, false, 0, 1.0, ""};
    fields[1] = {"temp", field_type::int16, false, 0, 0.1, "C"};
    fields[2] = {"far", field_type::uint8, false, 10, 1.0, ""};
    // The bytes 00 D7 serve all three fields. nlohmann::json keeps its keys sorted, so far comes
    // before temp in the dump.
    const nlohmann::json j = decode_fields(fields, std::vector<std::uint8_t>{0x00, 0xD7});
    EXPECT_EQ(j.dump(), R"({"count":215,"far":null,"temp":21.5})");
}

}  // namespace
}  // namespace klov::gateway
