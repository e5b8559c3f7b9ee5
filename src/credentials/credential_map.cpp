#include "credentials/credential_map.h"

#include <nlohmann/json.hpp>

#include "base/compact_json.h"
#include "base/json_parse.h"

namespace halvane::credentials {

std::optional<CredentialMap> parse_credential_map(std::string_view text) {
  // The JSON reader skips a byte-order mark; a record with one is not the
  // text this program writes, and must not be taken for it and written back
  // without the mark.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The reader also ends its input at a NUL byte, which JSON text never
  // holds: "{}" and a NUL would read as "{}" with whatever came after lost.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  CredentialMap map;
  map.reserve(parsed->size());
  for (auto& [key, value] : parsed->items()) {
    if (!value.is_string()) return std::nullopt;
    map.emplace(key, std::move(value.get_ref<std::string&>()));
  }
  return map;
}

Outcome<std::string> compact_json(const CredentialMap& map) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : map) object[key] = value;
  return strict_compact_json(object);
}

}  // namespace halvane::credentials
