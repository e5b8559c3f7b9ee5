#include "commands/answer.h"

#include "base/compact_json.h"

namespace halvane {

std::string Answer::text() const& {
  if (const auto* text = std::get_if<Text>(&content_)) return text->text;
  return compact_json(std::get<nlohmann::json>(content_));
}

std::string Answer::text() && {
  if (auto* text = std::get_if<Text>(&content_)) return std::move(text->text);
  return compact_json(std::get<nlohmann::json>(content_));
}

nlohmann::json Answer::value() const {
  if (const auto* text = std::get_if<Text>(&content_)) return nlohmann::json::parse(text->text);
  return std::get<nlohmann::json>(content_);
}

}  // namespace halvane
