/*
 * Scans `logos()` in order and answers the first exact id match, or nullptr.
 */
#include "app_icon/logo_table.h"

namespace halvane::app_icon {

const Logo* find_logo(std::string_view id) {
  for (const Logo& logo : logos()) {
    if (logo.id == id) return &logo;
  }
  return nullptr;
}

}  // namespace halvane::app_icon
