#pragma once
// The text of an operating-system failure: the system's description followed by
// " (os error N)", so the interface sees what the system said and its number.

#include <cerrno>
#include <string>

#include "base/outcome.h"

namespace halvane {

// "Permission denied (os error 13)".
std::string os_error_text(int error_number);

inline Failure os_failure(int error_number) { return fail(os_error_text(error_number)); }
// The failure that errno describes right now.
inline Failure last_os_failure() { return os_failure(errno); }

}  // namespace halvane
