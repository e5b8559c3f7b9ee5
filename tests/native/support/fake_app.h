#pragma once
// The application as commands see it, rooted in a temporary folder, with the
// managed state a test registers.

#include <string>

#include "commands/host_context.h"
#include "support/temp_dir.h"

namespace halvane::testing {

class FakeApp : public AppHandle {
 public:
  const std::string& identifier() const override { return identifier_; }
  std::filesystem::path data_dir() const override { return dir_.path() / "data" / identifier_; }
  // A fake application opens no window.
  AppWindow* window(std::string_view) const override { return nullptr; }

  HostContext host() { return HostContext{*this, state_}; }
  ManagedState& state() { return state_; }

 private:
  TempDir dir_;
  std::string identifier_ = "com.halvane.desktop";
  ManagedState state_;
};

}  // namespace halvane::testing
