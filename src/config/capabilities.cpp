/*
 * Expands a fixed table of module grants into a flat list of allowed command names for the main
 * window and answers lookups against that list. main_window_capabilities writes one entry per
 * command as "plugin:<module>|<command>", then adds the opener's open_url with an address scope.
 * find scans the list for an entry whose command and window both match exactly.
 */
#include "config/capabilities.h"

#include <initializer_list>

namespace halvane {

namespace {

// Every entry is tied to this label, which is the label build_app_config gives the main window.
constexpr const char* kMainWindow = "main";

// The main window's grants, resolved into the commands they allow: the core
// modules' default sets, window focus and theme, the current sign-in links,
// the save dialog, opening addresses within a scope, restart and the updater.
struct Grant {
  const char* module;
  std::initializer_list<const char*> commands;
};

// clang-format off
const Grant kGrants[] = {
    {"app",
     {"version", "name", "identifier", "bundle_type", "register_listener", "remove_listener",
      "supports_multiple_windows", "shell_version"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu",
     {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
      "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
      "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
    {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
    {"resources", {"close"}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window",
     {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
      "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
      "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
      "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
      "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize", "set_focus",
      "set_theme"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"save"}},
    {"process", {"restart"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
};
// clang-format on

}  // namespace

const CapabilityEntry* Capabilities::find(std::string_view command, std::string_view window,
                                          bool from_page_origin) const {
  if (!from_page_origin) return nullptr;
  for (const auto& entry : allowed) {
    // Both fields must match whole, and the first matching entry wins, so its url_scope is the one
    // that applies.
    if (entry.command == command && entry.window == window) return &entry;
  }
  return nullptr;
}

Capabilities main_window_capabilities() {
  Capabilities capabilities;
  for (const auto& grant : kGrants) {
    for (const char* command : grant.commands) {
      // For example, module "window" and command "set_focus" give "plugin:window|set_focus" with
      // an empty url_scope, meaning unscoped.
      capabilities.allowed.push_back(
          CapabilityEntry{std::string("plugin:") + grant.module + "|" + command, kMainWindow, {}});
    }
  }
  // Added after all grants, and the only entry with a scope: https addresses anywhere, and http
  // only on localhost with any port.
  capabilities.allowed.push_back(
      CapabilityEntry{"plugin:opener|open_url", kMainWindow, {"https://*", "http://localhost:*"}});
  return capabilities;
}

}  // namespace halvane
