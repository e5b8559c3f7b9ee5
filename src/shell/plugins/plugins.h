#pragma once
// The seven plug-ins start-up registers, in their registration order.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/plugin.h"

namespace halvane {

class Shell;

// Called in the running instance with another launch's arguments and working directory.
using SecondLaunchCallback =
    std::function<void(Shell&, const std::vector<std::string>& argv, const std::string& cwd)>;

std::unique_ptr<Plugin> make_single_instance_plugin(SecondLaunchCallback on_second_launch);
std::unique_ptr<Plugin> make_window_state_plugin();
std::unique_ptr<Plugin> make_opener_plugin();
std::unique_ptr<Plugin> make_dialog_plugin();
std::unique_ptr<Plugin> make_process_plugin();
std::unique_ptr<Plugin> make_updater_plugin();
std::unique_ptr<Plugin> make_deep_link_plugin();

}  // namespace halvane
