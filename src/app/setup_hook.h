#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/outcome.h"

namespace halvane {

class Shell;

// Runs once the main loop runs and the main window exists: listens for
// delivered sign-in links, then registers the URL scheme with the desktop,
// whose tools end after the hook has returned; `done` gets the outcome. A
// failure ends start-up.
void setup_app(Shell& shell, std::function<void(Status)> done);

// Another launch handed over its arguments: pass them to the sign-in link
// plug-in, then bring the window to the front. Called on the bus's thread;
// both steps are carried out on the main loop.
void on_second_launch(Shell& shell, const std::vector<std::string>& argv, const std::string& cwd);

// Un-minimises the main window, then gives it the focus, on the main loop;
// failures are ignored and a hidden window stays hidden.
void focus_main_window(Shell& shell);

}  // namespace halvane
