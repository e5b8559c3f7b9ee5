#pragma once
// The text of an operating-system failure: the system's description followed by
// " (os error N)", so the interface sees what the system said and its number.

#include <cerrno>

#include "commands/outcome.h"

namespace halvane {

Failure os_failure(int error_number);
// The failure that errno describes right now.
inline Failure last_os_failure() { return os_failure(errno); }

}  // namespace halvane
