/*
 * Flattens each module's rows into one vector in module order. It routes a request by linear
 * search to the first row whose name equals it, and builds that command's Arguments only then.
 */
#include "commands/router.h"

namespace halvane {

CommandResult null_answer(const Status& status) {
  if (!status) return status.failure();
  return nlohmann::json(nullptr);
}

CommandTable::CommandTable(std::initializer_list<CommandRows> modules) {
  for (const CommandRows& rows : modules) entries_.insert(entries_.end(), rows.begin(), rows.end());
}

std::optional<CommandResult> CommandTable::route(const CommandRequest& request, HostContext& host) const {
  for (const auto& entry : entries_) {
    if (entry.name == request.name) {
      Arguments args(request);
      return entry.run(args, host);
    }
  }
  return std::nullopt;
}

}  // namespace halvane
