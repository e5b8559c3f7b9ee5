#pragma once

#include <string>
#include <vector>

#include "base/outcome.h"

namespace halvane {

class Shell;

// Runs once the main window exists: listens for delivered sign-in links, then
// registers the URL scheme with the desktop. A failure ends start-up.
Status setup_app(Shell& shell);

// Another launch handed over its arguments: pass them to the sign-in link
// plug-in, then bring the window to the front. Called on the bus's thread.
void on_second_launch(Shell& shell, const std::vector<std::string>& argv, const std::string& cwd);

// Un-minimises the main window, then gives it the focus, on the main loop;
// failures are ignored and a hidden window stays hidden.
void focus_main_window(Shell& shell);

}  // namespace halvane
