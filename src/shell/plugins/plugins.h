#pragma once
// The plug-ins start-up registers, in their registration order.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/plugin.h"

namespace halvane {

class Shell;

// Called in the running instance with another launch's arguments and working directory.
using SecondLaunchCallback = std::function<void(Shell&, const std::vector<std::string>& argv, const std::string& cwd)>;

std::unique_ptr<Plugin> make_single_instance_plugin(SecondLaunchCallback on_second_launch);
std::unique_ptr<Plugin> make_window_state_plugin();
std::unique_ptr<Plugin> make_opener_plugin();
// Told of each path the user chose in the save dialog, before the page hears
// of it; the application decides what a choice permits.
using SavePathChosen = std::function<void(const std::string& path)>;

std::unique_ptr<Plugin> make_dialog_plugin(SavePathChosen on_chosen);
std::unique_ptr<Plugin> make_process_plugin();
std::unique_ptr<Plugin> make_updater_plugin();
std::unique_ptr<Plugin> make_deep_link_plugin();

}  // namespace halvane
