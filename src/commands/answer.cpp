#include "commands/answer.h"

namespace halvane {

namespace {

// `replace`: a stray byte that is not UTF-8 (in a file name, say) must not
// fail the whole answer.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string Answer::text() const& {
  if (const auto* text = std::get_if<Text>(&content_)) return text->text;
  return dump(std::get<nlohmann::json>(content_));
}

std::string Answer::text() && {
  if (auto* text = std::get_if<Text>(&content_)) return std::move(text->text);
  return dump(std::get<nlohmann::json>(content_));
}

nlohmann::json Answer::value() const {
  if (const auto* text = std::get_if<Text>(&content_)) return nlohmann::json::parse(text->text);
  return std::get<nlohmann::json>(content_);
}

}  // namespace halvane
