#pragma once
// What the host passes to a command beside its arguments. Commands never read
// these from the payload.

#include <filesystem>

namespace halvane {

struct AppConfig;
struct ExportStreams;

// The running application as commands see it. The shell implements it; tests
// give a small fake rooted in a temporary folder.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual const AppConfig& config() const = 0;
  // <user data dir>/com.halvane.desktop; not created by this call.
  virtual std::filesystem::path data_dir() const = 0;
};

struct HostContext {
  AppHandle& app;
  ExportStreams& export_streams;
};

}  // namespace halvane
