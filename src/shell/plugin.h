#pragma once
// A plug-in of our shell: initialised in registration order while the shell is
// built, told when the main window exists and when the process is about to end,
// and asked for the "plugin:<name>|<command>" requests that passed the gate.

#include <functional>
#include <string_view>

#include "base/outcome.h"
#include "commands/command_request.h"
#include "commands/router.h"
#include "config/capabilities.h"

namespace halvane {

class Shell;
class MainWindow;

// Carries a command's answer back to the page; called exactly once.
using Reply = std::function<void(CommandResult)>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The plug-in's name in the shell: "single-instance", "window-state", ...
  virtual std::string_view name() const = 0;
  // The module part of its command names ("deep-link" answers "plugin:deep-link|...").
  virtual std::string_view command_module() const { return name(); }

  virtual Status initialize(Shell&) { return done(); }
  virtual void window_created(Shell&, MainWindow&) {}
  virtual void exiting(Shell&) {}

  // Answers a command that passed the gate through `reply`, at once or later
  // (a dialog answers when the user has chosen). False: no such command here.
  virtual bool command(Shell&, std::string_view /*command*/, const CommandRequest&, const CapabilityEntry&,
                       const Reply& /*reply*/) {
    return false;
  }
};

}  // namespace halvane
