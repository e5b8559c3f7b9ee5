#pragma once
// Sign-in links through the program's URL scheme: the current link list, the
// "deep-link://new-url" event, and registering the scheme with the desktop.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/plugin.h"

namespace halvane {

class DeepLinkPlugin final : public Plugin {
 public:
  static constexpr const char* kNewUrlEvent = "deep-link://new-url";

  std::string_view name() const override { return "deep-link"; }

  Status initialize(Shell& shell) override;
  bool command(Shell& shell, std::string_view command, const CommandRequest& request, const CapabilityEntry& grant,
               const Reply& reply) override;

  // A launch's argument list (program path first). Only a list of exactly two
  // whose second element is a URL of a configured scheme becomes the current
  // link; it is then announced. Safe from any thread.
  void handle_args(Shell& shell, const std::vector<std::string>& argv);

  std::vector<std::string> current() const;

  // Writes or updates the desktop entry for every configured scheme and runs
  // the desktop's registration tools, without holding up the main loop;
  // `done` gets the first failure, or success once the last tool has ended.
  void register_schemes(Shell& shell, std::function<void(Status)> done);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> current_;
  std::vector<std::string> schemes_;
};

}  // namespace halvane
