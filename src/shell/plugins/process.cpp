// Process control: restarting the program, so an installed update runs.
#include <glib.h>
#include <unistd.h>

#include "shell/plugins/plugins.h"
#include "shell/plugins/restart.h"
#include "shell/plugins/single_instance.h"
#include "shell/plugins/window_state.h"
#include "shell/program_path.h"
#include "shell/shell.h"

namespace halvane {

namespace {

class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }

  bool command(Shell& shell, std::string_view command, const CommandRequest&, const CapabilityEntry&,
               const Reply& reply) override {
    if (!(command == "restart")) return false;
    const std::string program = program_path(program_start());
    if (program.empty() || !g_file_test(program.c_str(), G_FILE_TEST_IS_REGULAR) ||
        ::access(program.c_str(), X_OK) != 0) {
      reply(fail("cannot restart: " + (program.empty() ? std::string("the program's path is unknown") : program) +
                 " is not an executable file"));
      return true;
    }
    // The new process reads the window state as it starts, and asks for the
    // single-instance name: both must be settled before it runs, or it would
    // hand itself over to this dying instance.
    if (auto* window_state = shell.plugin<WindowStateSaver>()) window_state->save();
    auto* single_instance = shell.plugin<SingleInstancePlugin>();
    if (auto started = start_replacement(program, single_instance ? single_instance->bus_name() : nullptr); !started) {
      reply(started.failure());
      return true;
    }
    reply(nlohmann::json(nullptr));
    shell.exit(0);
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace halvane
