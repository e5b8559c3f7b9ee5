#pragma once
// The export module's commands as the command table calls them: each takes
// what its table row gives and answers JSON (a path, a token or null) or the
// error text.

#include <string>

#include "commands/command_request.h"
#include "commands/host_context.h"
#include "commands/router.h"

namespace halvane::exports {

CommandResult recovery_copy(HostContext& host, const CommandRequest& request);
CommandResult recovery_begin(HostContext& host, const std::string& filename);
CommandResult recovery_append(HostContext& host, const CommandRequest& request);
CommandResult recovery_finish(HostContext& host, const std::string& token, const std::string& hash);
CommandResult recovery_abort(HostContext& host, const std::string& token);
CommandResult save(const CommandRequest& request);
CommandResult copy_recovery(HostContext& host, const std::string& source, const std::string& destination);
CommandResult reveal_copy(HostContext& host, const std::string& path);

}  // namespace halvane::exports
