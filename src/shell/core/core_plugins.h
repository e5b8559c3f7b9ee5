#pragma once
// The shell's own command modules ("plugin:app|…", "plugin:event|…",
// "plugin:window|…", "plugin:resources|…"), registered before the
// application's plug-ins.

#include <memory>
#include <vector>

#include "shell/plugin.h"

namespace halvane {

std::vector<std::unique_ptr<Plugin>> make_core_plugins();

}  // namespace halvane
