/*
 * Turns an answer into transport text or back into a JSON value, depending on whether it holds a
 * value or text written by its command.
 */
#include "commands/answer.h"

#include <stdexcept>

#include "base/compact_json.h"
#include "base/json_parse.h"

namespace halvane {

std::string Answer::text() const& {
  if (const auto* text = std::get_if<Text>(&content_)) return text->text;
  return compact_json(std::get<nlohmann::json>(content_));
}

std::string Answer::text() && {
  // The rvalue form moves the text out instead of copying it.
  if (auto* text = std::get_if<Text>(&content_)) return std::move(text->text);
  return compact_json(std::get<nlohmann::json>(content_));
}

nlohmann::json Answer::value() const {
  if (const auto* text = std::get_if<Text>(&content_)) {
    auto parsed = parse_json(text->text);
    if (!parsed) throw std::runtime_error(parsed.error());
    return std::move(parsed).value();
  }
  return std::get<nlohmann::json>(content_);
}

}  // namespace halvane
