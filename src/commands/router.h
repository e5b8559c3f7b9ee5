#pragma once
// The native end of the bridge: picks one of the 24 commands by its exact name,
// takes its arguments in table order and runs it.

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/answer.h"
#include "commands/arguments.h"
#include "commands/command_request.h"
#include "commands/host_context.h"
#include "base/outcome.h"

namespace halvane {

// A command's answer or its error text. Made from a JSON value, JSON text
// (Answer::json_text), a failure, or the Outcome<nlohmann::json> most modules
// answer.
class [[nodiscard]] CommandResult : public Outcome<Answer> {
 public:
  using Outcome<Answer>::Outcome;
  CommandResult(nlohmann::json value) : Outcome<Answer>(Answer(std::move(value))) {}
  CommandResult(Outcome<nlohmann::json> outcome)
      : Outcome<Answer>(outcome ? Outcome<Answer>(Answer(std::move(outcome).value()))
                                : Outcome<Answer>(outcome.failure())) {}
};

struct CommandEntry {
  std::string_view name;
  CommandResult (*run)(const Arguments& args, HostContext& host);
};

// The 24 commands, in the order of the command table.
std::span<const CommandEntry> command_table();

// The command's answer when `request.name` is one of the 24 names (matched
// whole, byte for byte); nullopt when it is not, and the shell answers
// "Command <name> not found".
std::optional<CommandResult> route_command(const CommandRequest& request, HostContext& host);

// The answer of a command whose module this build does not contain.
inline CommandResult not_available() { return fail("not available in this build"); }

}  // namespace halvane
