#pragma once
// How the argument reader describes JSON it could not take. Decoders of
// structured arguments (workspace writes, SQL statements) share these texts.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvane::json_reader {

// "null", "boolean `true`", "integer `5`", "floating point `5.0`",
// "string \"abc\"", "sequence", "map".
std::string describe(const nlohmann::json& found);

// "invalid type: <found>, expected <expected>"
std::string invalid_type(const nlohmann::json& found, std::string_view expected);
// "invalid value: <found>, expected <expected>" (right type, out of range)
std::string invalid_value(const nlohmann::json& found, std::string_view expected);
// "invalid length <n>, expected <expected>"
std::string invalid_length(std::size_t count, std::string_view expected);
// "missing field `<name>`"
std::string missing_field(std::string_view name);

// A number written without a fraction part and an exponent, within the signed
// 64-bit range.
bool is_i64(const nlohmann::json& value);

}  // namespace halvane::json_reader
