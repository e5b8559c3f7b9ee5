/*
 * Builds the detail texts for JSON the argument reader rejects: describe names a value's kind and
 * content, and the invalid_* and missing_field helpers wrap it in fixed phrases; is_i64 decides
 * which integers fit.
 */
#include "commands/json_reader.h"

#include <cstdint>
#include <limits>

namespace halvane::json_reader {

namespace {

// Strings are shown the way a debugging print shows them: quoted, with quotes,
// backslashes and control characters escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* digits = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += digits[c >> 4];
          out += digits[c & 0xf];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string describe(const nlohmann::json& found) {
  using value_t = nlohmann::json::value_t;
  switch (found.type()) {
    case value_t::null: return "null";
    case value_t::boolean: return std::string("boolean `") + (found.get<bool>() ? "true" : "false") + "`";
    case value_t::number_integer:
    // Signed and unsigned integers print the same way, with dump giving their digits.
    case value_t::number_unsigned: return "integer `" + found.dump() + "`";
    case value_t::number_float: return "floating point `" + found.dump() + "`";
    case value_t::string: return "string " + quoted(found.get_ref<const std::string&>());
    case value_t::array: return "sequence";
    case value_t::object: return "map";
    case value_t::binary: return "byte array";
    case value_t::discarded: return "unit value";
  }
  // Reached only for a type value outside the listed cases.
  return "unit value";
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

bool is_i64(const nlohmann::json& value) {
  // nlohmann stores non-negative integers from the parser as unsigned, so 5 lands here and passes,
  // while 9223372036854775808 does not.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  // Negative integers are signed and always fit; floats such as 5.0 answer false.
  return value.is_number_integer();
}

}  // namespace halvane::json_reader
