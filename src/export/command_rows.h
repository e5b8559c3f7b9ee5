#pragma once
// The export module's commands as the command table holds them: each takes
// what its row gives and answers JSON (a path, a token or null) or the error
// text. No exception leaves them.

#include "commands/router.h"

namespace halvane::exports {

CommandRows command_rows();

}  // namespace halvane::exports
