#pragma once
// What a command answers on success: a JSON value, or JSON text the command
// wrote itself. A whole workspace bucket can be a hundred megabytes; building
// it as a value only for the transport to write it out again would cost more
// than reading it, so the workspace read writes its answer as text.

#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace halvane {

class Answer {
 public:
  Answer(nlohmann::json value) : content_(std::move(value)) {}
  // `text` must already be what `text()` would give for its value: compact,
  // object members in byte order, only the escapes JSON requires.
  static Answer json_text(std::string text) { return Answer(Text{std::move(text)}); }

  // The answer as the transport sends it. The one place a value becomes text.
  std::string text() const&;
  std::string text() &&;
  // The answer as a value, for callers that look inside it; throws
  // std::runtime_error when a command wrote text that is not JSON.
  nlohmann::json value() const;

 private:
  struct Text {
    std::string text;
  };
  explicit Answer(Text text) : content_(std::move(text)) {}

  std::variant<nlohmann::json, Text> content_;
};

}  // namespace halvane
