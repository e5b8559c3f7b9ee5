#pragma once
// Takes a command's arguments out of its request, one key at a time, in the
// order of the command's table row. Every failure is the full router text:
// "invalid args `<key>` for command `<command>`: <detail>".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/outcome.h"
#include "commands/command_request.h"

namespace halvane {

// The elements of an array argument, where they stand in the request: a
// command reads them in place. Copying a value recurses once per level of it.
using JsonValues = std::span<const nlohmann::json>;

class Arguments {
 public:
  explicit Arguments(const CommandRequest& request) : request_(request) {}

  const CommandRequest& request() const { return request_; }

  Outcome<std::string> string(std::string_view key) const;
  Outcome<std::int64_t> i64(std::string_view key) const;
  Outcome<std::vector<std::string>> string_list(std::string_view key) const;
  // Absent or null: nullopt.
  Outcome<std::optional<std::vector<std::string>>> optional_string_list(std::string_view key) const;
  Outcome<JsonValues> json_list(std::string_view key) const;

  // A structured argument. `decode` gets the present value and answers an
  // Outcome of the value, or of the detail text of the first thing it could not take.
  template <class Decode>
  auto decoded(std::string_view key, Decode&& decode) const -> decltype(decode(nlohmann::json())) {
    auto value = present(key);
    if (!value) return value.failure();
    auto result = decode(**value);
    if (!result) return failure(key, result.error());
    return result;
  }

 private:
  // The value under `key`, or the failure for a missing key or a byte payload.
  Outcome<const nlohmann::json*> present(std::string_view key) const;
  // nullptr when the key is absent (only meaningful for optional arguments).
  Outcome<const nlohmann::json*> lookup(std::string_view key) const;
  Failure failure(std::string_view key, const std::string& detail) const;

  const CommandRequest& request_;
};

}  // namespace halvane
