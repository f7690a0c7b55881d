// The values a slave's answer carries, taken out by the fields of its
// configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"

namespace klov::gateway {

// The field's value in the payload, scaled; nothing when the payload is too
// short for it.
std::optional<double> decode_field(const field_spec &field, std::span<const std::uint8_t> payload);

// {"name": value, ...} for every field; a field the payload is too short
// for is null.
nlohmann::json decode_fields(const std::vector<field_spec> &fields, std::span<const std::uint8_t> payload);

}  // namespace klov::gateway
