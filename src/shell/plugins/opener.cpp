// Opens links and files in the desktop's default handlers.
#include "shell/plugins/plugins.h"

namespace halvane {

namespace {

class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
};

}  // namespace

std::unique_ptr<Plugin> make_opener_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace halvane
