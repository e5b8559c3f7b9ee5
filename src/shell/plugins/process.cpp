// Process control: restarting the program.
#include "shell/plugins/plugins.h"

namespace halvane {

namespace {

class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }

  bool command(Shell&, std::string_view command, const CommandRequest&, const CapabilityEntry&,
               const Reply& reply) override {
    if (!(command == "restart")) return false;
    reply(fail("not available in this build"));
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace halvane
