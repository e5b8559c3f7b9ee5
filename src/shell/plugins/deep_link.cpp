// Sign-in links through the halvane URL scheme.
#include "shell/plugins/plugins.h"

namespace halvane {

namespace {

class DeepLinkPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
};

}  // namespace

std::unique_ptr<Plugin> make_deep_link_plugin() { return std::make_unique<DeepLinkPlugin>(); }

}  // namespace halvane
