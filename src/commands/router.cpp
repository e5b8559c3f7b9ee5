#include "commands/router.h"

namespace halvane {

std::optional<CommandResult> route_command(const CommandRequest& request, HostContext& host) {
  for (const auto& entry : command_table()) {
    if (entry.name == request.name) {
      Arguments args(request);
      return entry.run(args, host);
    }
  }
  return std::nullopt;
}

}  // namespace halvane
