#include "credentials/credential_map.h"

#include <nlohmann/json.hpp>

#include "base/compact_json.h"
#include "base/json_parse.h"

namespace halvane::credentials {

std::optional<CredentialMap> parse_credential_map(std::string_view text) {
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
