#pragma once
// Test builds only: "--halvane-test-fail=<step>" makes one start-up step fail,
// so the end-to-end tests can check each failure path. Release builds compile
// this to nothing.

#include <string>
#include <string_view>
#include <vector>

#include "config/build_settings.h"

namespace halvane {

enum class StartupStep { ConfigThread, Config, Build, Setup };

inline bool startup_fault(const std::vector<std::string>& args, StartupStep step) {
  if constexpr (!build::kTestBuild) {
    return false;
  } else {
    static constexpr std::string_view names[] = {"config-thread", "config", "build", "setup"};
    const std::string wanted = "--halvane-test-fail=" + std::string(names[static_cast<int>(step)]);
    for (const auto& arg : args) {
      if (arg == wanted) return true;
    }
    return false;
  }
}

}  // namespace halvane
