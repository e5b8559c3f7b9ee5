#pragma once
// Test builds only: "--halvane-test-fail=<step>" makes one start-up step fail,
// so the end-to-end tests can check each failure path. Release builds compile
// this to nothing.

#include <string>
#include <string_view>
#include <vector>

#include "config/test_flags.h"

namespace halvane {

enum class StartupStep { ConfigThread, Config, Build, Setup };

// "--halvane-test-exit-on-load": end with status 0 once the first page load
// finishes (the start-up benchmark).
inline bool exit_on_first_load(const std::vector<std::string>& args) {
  return test_flags::has(args, "--halvane-test-exit-on-load");
}

inline bool startup_fault(const std::vector<std::string>& args, StartupStep step) {
  static constexpr std::string_view names[] = {"config-thread", "config", "build", "setup"};
  return test_flags::has(args, "--halvane-test-fail=" + std::string(names[static_cast<int>(step)]));
}

}  // namespace halvane
