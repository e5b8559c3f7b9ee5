#pragma once
// One command request as the transport hands it over: the name, a JSON
// arguments object or a raw byte body, and the request headers.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvane {

using Bytes = std::vector<std::uint8_t>;

class Headers {
 public:
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

  // The first header of that name; names compare without regard to ASCII case.
  std::optional<std::string> get(std::string_view name) const {
    for (const auto& [key, value] : items_) {
      if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                     [](char a, char b) { return lower(a) == lower(b); })) {
        return value;
      }
    }
    return std::nullopt;
  }

  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
  std::vector<std::pair<std::string, std::string>> items_;
};

struct CommandRequest {
  std::string name;
  std::variant<nlohmann::json, Bytes> payload;
  Headers headers;

  bool has_raw_body() const { return std::holds_alternative<Bytes>(payload); }
  const Bytes* raw_body() const { return std::get_if<Bytes>(&payload); }
  const nlohmann::json* arguments() const { return std::get_if<nlohmann::json>(&payload); }
};

}  // namespace halvane
