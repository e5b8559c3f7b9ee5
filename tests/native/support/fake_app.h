#pragma once
// The application as commands see it, rooted in a temporary folder.

#include "app/export_streams.h"
#include "commands/host_context.h"
#include "config/app_config.h"
#include "support/temp_dir.h"

namespace halvane::testing {

class FakeApp final : public AppHandle {
 public:
  FakeApp() : config_(build_app_config(embedded_assets())) {}
  const AppConfig& config() const override { return config_; }
  std::filesystem::path data_dir() const override { return dir_.path() / "data" / config_.identifier; }

  HostContext host() { return HostContext{*this, streams_}; }
  ExportStreams& streams() { return streams_; }

 private:
  TempDir dir_;
  AppConfig config_;
  ExportStreams streams_;
};

}  // namespace halvane::testing
