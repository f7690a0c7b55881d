/*
 * Turns raw payload bytes into numbers and then into a JSON object. decode_fields calls
 * decode_field once per field; that gathers the bytes into one 32-bit word in the field's byte
 * order, reads the word as the field's type and applies the scale. No state is kept between calls.
 */
#include "fields.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace klov::gateway {

namespace {

int size_of(field_type type) {
    switch (type) {
    case field_type::int8:
    case field_type::uint8:
        return 1;
    case field_type::int16:
    case field_type::uint16:
    case field_type::float16:
        return 2;
    case field_type::int32:
    case field_type::uint32:
    case field_type::float32:
        return 4;
    }
    return 4;
}

// IEEE 754 half precision.
double half_to_double(std::uint16_t h) {
    const int sign = (h >> 15) != 0 ? -1 : 1;
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    // Zero and the subnormals have no implied leading bit: mantissa 1 is 2^-24, the smallest step.
    if (exponent == 0) return sign * std::ldexp(mantissa, -24);
    if (exponent == 31) return mantissa == 0 ? sign * INFINITY : NAN;
    // 1024 is the implied leading bit, and 25 is the exponent bias 15 plus the 10 mantissa bits.
    // 0xC000 has exponent 16 and mantissa 0: -(1024 x 2^-9) = -2.
    return sign * std::ldexp(mantissa + 1024, exponent - 25);
}

}  // namespace

std::optional<double> decode_field(const field_spec &field, std::span<const std::uint8_t> payload) {
    const int size = size_of(field.type);
    // A two-byte field at offset 3 needs five bytes. Only the upper end is checked, so the offset
    // must not be negative.
    if (field.offset + size > static_cast<int>(payload.size())) return std::nullopt;
    std::uint32_t raw = 0;
    for (int i = 0; i < size; ++i) {
        // The most significant byte is taken first. Bytes 34 12 read little-endian take index 1,
        // then 0, and give 0x1234; big-endian they give 0x3412.
        const int at = field.little_endian ? size - 1 - i : i;
        raw = (raw << 8) | payload[static_cast<std::size_t>(field.offset + at)];
    }
    double value = 0;
    switch (field.type) {
    case field_type::int8:
        // The cast to the field's own width brings the sign back: raw 0xFE becomes -2, where raw
        // itself would read 254.
        value = static_cast<std::int8_t>(raw);
        break;
    case field_type::uint8:
    case field_type::uint16:
    case field_type::uint32:
        value = raw;
        break;
    case field_type::int16:
        value = static_cast<std::int16_t>(raw);
        break;
    case field_type::int32:
        value = static_cast<std::int32_t>(raw);
        break;
    case field_type::float16:
        value = half_to_double(static_cast<std::uint16_t>(raw));
        break;
    case field_type::float32:
        value = std::bit_cast<float>(raw);
        break;
    }
    // Unscaled values skip the rounding below, so a float32 keeps all its digits.
    if (field.scale == 1.0) return value;
    // A scaled value to ten significant digits, so that 215 x 0.1 reads
    // 21.5 and not 21.500000000000004.
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value * field.scale);
    return std::strtod(text, nullptr);
}

nlohmann::json decode_fields(const std::vector<field_spec> &fields, std::span<const std::uint8_t> payload) {
    nlohmann::json values = nlohmann::json::object();
    for (const field_spec &field : fields) {
        const std::optional<double> value = decode_field(field, payload);
        // JSON has no NaN or infinity: such a float is null too.
        if (!value || !std::isfinite(*value)) {
            values[field.name] = nullptr;
        } else if (field.scale == 1.0 && field.type != field_type::float16 && field.type != field_type::float32) {
            // Unscaled integers go out as JSON integers, 215 and not 215.0. int64 holds the whole
            // range of both int32 and uint32.
            values[field.name] = static_cast<std::int64_t>(*value);
        } else {
            values[field.name] = *value;
        }
    }
    return values;
}

}  // namespace klov::gateway
