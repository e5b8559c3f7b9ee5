#pragma once

#include "commands/outcome.h"

namespace halvane {

class Shell;

// Runs once the main window exists; a failure ends start-up.
Status setup_app(Shell& shell);

}  // namespace halvane
