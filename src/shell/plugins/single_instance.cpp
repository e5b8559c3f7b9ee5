#include "shell/plugins/single_instance.h"

#include <cstdlib>

#include "config/app_config.h"
#include "shell/shell.h"

namespace halvane {

Status SingleInstancePlugin::initialize(Shell& shell) {
  name_ = std::make_unique<SingleInstanceName>(
      shell.config().identifier, [this, &shell](const std::vector<std::string>& argv, const std::string& cwd) {
        if (callback_) callback_(shell, argv, cwd);
      });
  switch (name_->claim()) {
    case SingleInstanceName::Claim::owned:
    // No usable session bus: an ordinary instance, without protection.
    case SingleInstanceName::Claim::no_bus: return done();
    case SingleInstanceName::Claim::taken: break;
  }
  // Someone else is the first instance: hand this launch over and end.
  if (auto handed = name_->hand_over(shell.args()); !handed) {
    return fail("failed to forward arguments to the running instance: " + handed.error());
  }
  std::exit(0);
}

std::unique_ptr<Plugin> make_single_instance_plugin(SecondLaunchCallback on_second_launch) {
  return std::make_unique<SingleInstancePlugin>(std::move(on_second_launch));
}

}  // namespace halvane
