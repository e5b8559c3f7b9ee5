#pragma once
// The storage module's commands as the command table holds them: the
// workspace database, then the generic SQL, backup and read-only commands.

#include "commands/router.h"

namespace halvane::sqlite {

CommandRows command_rows();

}  // namespace halvane::sqlite
