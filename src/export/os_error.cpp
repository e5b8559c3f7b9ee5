#include "export/os_error.h"

#include <glib.h>

#include <string>

namespace halvane {

Failure os_failure(int error_number) {
  // g_strerror is thread-safe and answers UTF-8 whatever the locale.
  return fail(std::string(g_strerror(error_number)) + " (os error " + std::to_string(error_number) + ")");
}

}  // namespace halvane
