#include "base/os_error.h"

#include <string.h>

namespace halvane {

std::string os_error_text(int error_number) {
  // strerror_r, not strerror: commands run on more than one thread. This is
  // the GNU form, which answers a pointer to the text (not always `buffer`).
  char buffer[256];
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace halvane
