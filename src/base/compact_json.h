#pragma once
// Compact JSON text: no white space outside strings, object members in
// ascending byte order of their names (nlohmann keeps members in a std::map,
// whose string order is the byte order), only the escapes JSON requires. This
// is the one form the host writes, whether for the transport, for a column or
// for the Secret Service.

#include <string>

#include <nlohmann/json.hpp>

#include "base/outcome.h"

namespace halvane {

// A string that is not UTF-8 (a file name, say) is written with U+FFFD in
// place of what is not text; this never fails.
std::string compact_json(const nlohmann::json& value);

// The same text, but a string that is not UTF-8 is a failure with the JSON
// writer's own text, which names a position and a byte but never the value.
Outcome<std::string> strict_compact_json(const nlohmann::json& value);

}  // namespace halvane
