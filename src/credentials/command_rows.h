#pragma once
// The credential module's commands as the command table holds them.

#include "commands/router.h"

namespace halvane::credentials {

CommandRows command_rows();

}  // namespace halvane::credentials
