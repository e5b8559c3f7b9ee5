#pragma once
// The end-to-end harness's command-line flags: "--automation" and
// "--halvane-test-<name>" or "--halvane-test-<name>=<value>". Only a test
// build reads them; a release build finds none, whatever it is given.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/build_settings.h"

namespace halvane::test_flags {

inline constexpr std::string_view kAutomation = "--automation";
inline constexpr std::string_view kPrefix = "--halvane-test-";

// Whether the argument is one of the harness's, which the program never sees.
inline bool is_harness_flag(std::string_view arg) { return arg == kAutomation || arg.starts_with(kPrefix); }

// Whether `flag` is one of the arguments, exactly.
inline bool has(const std::vector<std::string>& args, std::string_view flag) {
  if constexpr (!build::kTestBuild) return false;
  for (const auto& arg : args) {
    if (arg == flag) return true;
  }
  return false;
}

// The value of every argument "<flag><value>" (the flag ends with "="), in order.
inline std::vector<std::string> values(const std::vector<std::string>& args, std::string_view flag) {
  std::vector<std::string> found;
  if constexpr (!build::kTestBuild) return found;
  for (const auto& arg : args) {
    if (arg.starts_with(flag)) found.push_back(arg.substr(flag.size()));
  }
  return found;
}

// The value of the first such argument.
inline std::optional<std::string> value(const std::vector<std::string>& args, std::string_view flag) {
  auto found = values(args, flag);
  if (found.empty()) return std::nullopt;
  return found.front();
}

}  // namespace halvane::test_flags
