#include "config/capabilities.h"

namespace halvane {

const CapabilityEntry* Capabilities::find(std::string_view command, std::string_view window,
                                          bool from_page_origin) const {
  if (!from_page_origin) return nullptr;
  for (const auto& entry : allowed) {
    if (entry.command == command && entry.window == window) return &entry;
  }
  return nullptr;
}

Capabilities main_window_capabilities() {
  // No plug-in command is granted yet: each grant arrives with the plug-in behind it.
  return Capabilities{};
}

}  // namespace halvane
