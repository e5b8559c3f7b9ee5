#pragma once
// Which plug-in commands ("plugin:<module>|<command>") the interface may call,
// resolved at build time into a flat table of allowed commands.

#include <string>
#include <string_view>
#include <vector>

namespace halvane {

struct CapabilityEntry {
  std::string command;                 // full name, "plugin:window|set_focus"
  std::string window;                  // window label the grant applies to
  std::vector<std::string> url_scope;  // allowed address patterns ("*" = any run); empty: unscoped
};

struct Capabilities {
  std::vector<CapabilityEntry> allowed;

  // The entry granting `command` to `window` for a request from the page origin,
  // or nullptr. Requests from anything but the page origin are never granted.
  const CapabilityEntry* find(std::string_view command, std::string_view window, bool from_page_origin) const;
};

// The capabilities of the main window.
Capabilities main_window_capabilities();

}  // namespace halvane
