#pragma once
// The window-icon module's commands as the command table holds them.

#include "commands/router.h"

namespace halvane::app_icon {

CommandRows command_rows();

}  // namespace halvane::app_icon
