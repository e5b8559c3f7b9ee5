#pragma once
// The credential record's content: a flat map of strings, kept as the compact
// JSON text of one object. The same text lives in the Secret Service item and,
// from earlier builds, in the legacy file.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/outcome.h"

namespace halvane::credentials {

// Key order carries no meaning; nothing may depend on it.
using CredentialMap = std::unordered_map<std::string, std::string>;

// nullopt unless `text` is one JSON object whose values are all strings, with
// nothing around it but white space: no byte-order mark, no NUL byte.
std::optional<CredentialMap> parse_credential_map(std::string_view text);

// The compact JSON form (no whitespace). Fails with the JSON writer's own text,
// which names a position and a byte but never the value.
Outcome<std::string> compact_json(const CredentialMap& map);

}  // namespace halvane::credentials
