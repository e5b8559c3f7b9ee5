/*
 * Decides from the content type whether a body is JSON arguments or raw bytes, and parses the JSON
 * kind.
 */
#include "commands/request_payload.h"

#include <algorithm>

#include "base/json_parse.h"

namespace halvane {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool is_json_media_type(std::string_view content_type) {
  constexpr std::string_view kJson = "application/json";
  // "Application/JSON; charset=utf-8" is cut at ';' and trimmed to "Application/JSON", which then
  // matches case-insensitively.
  const std::string_view type = trimmed(content_type.substr(0, content_type.find(';')));
  // Only the header side is lowered, and the lengths must match, so application/json-seq is not
  // JSON.
  return std::equal(type.begin(), type.end(), kJson.begin(), kJson.end(), [](char a, char b) { return lower(a) == b; });
}

Outcome<std::variant<nlohmann::json, Bytes>> request_payload(const std::optional<std::string>& content_type,
                                                             Bytes body) {
  using Payload = std::variant<nlohmann::json, Bytes>;
  if (!content_type || !is_json_media_type(*content_type)) return Payload(std::move(body));
  // An empty JSON body becomes null, so every argument reads as absent.
  if (body.empty()) return Payload(nlohmann::json());
  auto parsed = parse_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  // Only the depth failure keeps its own text; any other parse error becomes the not-JSON text.
  if (!parsed) return fail(parsed.error() == kJsonTooDeep ? kArgumentsTooDeep : kArgumentsNotJson);
  return Payload(std::move(parsed).value());
}

}  // namespace halvane
