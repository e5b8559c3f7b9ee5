// One running instance per user session: a second launch hands its arguments
// to the first over the session bus.
#include "shell/plugins/plugins.h"

namespace halvane {

namespace {

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondLaunchCallback callback) : callback_(std::move(callback)) {}
  std::string_view name() const override { return "single-instance"; }

 private:
  SecondLaunchCallback callback_;
};

}  // namespace

std::unique_ptr<Plugin> make_single_instance_plugin(SecondLaunchCallback on_second_launch) {
  return std::make_unique<SingleInstancePlugin>(std::move(on_second_launch));
}

}  // namespace halvane
