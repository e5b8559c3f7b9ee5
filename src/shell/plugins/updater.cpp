// Self-update from the configured release manifest.
#include "shell/plugins/plugins.h"

namespace halvane {

namespace {

class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }

  bool command(Shell&, std::string_view command, const CommandRequest&, const CapabilityEntry&,
               const Reply& reply) override {
    if (!(command == "check" || command == "download" || command == "install" || command == "download_and_install"))
      return false;
    reply(fail("not available in this build"));
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace halvane
