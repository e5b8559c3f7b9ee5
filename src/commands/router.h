#pragma once
// The native end of the bridge: picks a command by its exact name, takes its
// arguments in table order and runs it. Each module exports its own rows; the
// application puts them together into one table.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/outcome.h"
#include "commands/answer.h"
#include "commands/arguments.h"
#include "commands/command_request.h"
#include "commands/host_context.h"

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

// The answer of a command without a result of its own: null, or the failure.
CommandResult null_answer(const Status& status);

struct CommandEntry {
  std::string_view name;
  CommandResult (*run)(const Arguments& args, HostContext& host);
};

// One module's commands, in the order of its table.
using CommandRows = std::span<const CommandEntry>;

// The application's commands: every module's rows, in the order given.
class CommandTable {
 public:
  CommandTable(std::initializer_list<CommandRows> modules);

  // The command's answer when `request.name` is one of the table's names
  // (matched whole, byte for byte); nullopt when it is not, and the shell
  // answers "Command <name> not found".
  std::optional<CommandResult> route(const CommandRequest& request, HostContext& host) const;

  std::size_t size() const { return entries_.size(); }
  std::vector<CommandEntry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<CommandEntry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<CommandEntry> entries_;
};

// The answer of a command whose module this build does not contain.
inline CommandResult not_available() { return fail("not available in this build"); }

}  // namespace halvane
