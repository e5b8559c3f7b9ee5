#pragma once
// The built-in configuration: one read-only value built once at start-up and
// read by the shell, its plug-ins and the commands. Nothing changes it later.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/capabilities.h"
#include "config/embedded_assets.h"

namespace halvane {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // Throws std::invalid_argument when `text` is not major.minor.patch.
  static SemanticVersion parse(const std::string& text);
};

struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true, visible = true, focus = true, focusable = true;
  bool fullscreen = false, maximized = false, transparent = false, always_on_top = false;
  bool always_on_bottom = false, visible_on_all_workspaces = false, skip_taskbar = false;
  bool content_protected = false;
  bool zoom_hotkeys = false;
  bool drag_drop = true;
};

// One directive of the content security policy and its sources, in the order given.
using CspDirective = std::pair<std::string, std::vector<std::string>>;

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string package_name;
  std::string description;
  std::string authors;
  std::vector<std::string> icon_files;
};

// What the packaging step patched into the executable ("deb", "rpm", "appimage",
// or empty for a plain build).
std::string package_kind();

struct AppConfig {
  std::string product_name;
  std::string version_text;
  SemanticVersion version;
  std::string identifier;
  PackageInfo package;

  std::vector<WindowConfig> windows;

  std::vector<CspDirective> csp;
  bool csp_modify_script_src = true;
  bool csp_modify_style_src = true;

  // Plug-in settings by plug-in name ("deep-link", "updater").
  nlohmann::json plugins = nlohmann::json::object();

  std::string service_origin;

  AssetTable assets;
  std::vector<std::string> script_hashes;                                     // every page
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;  // per page

  // 32 x 32 RGBA, shown until the interface sets a workspace logo.
  static constexpr int kIconSize = 32;
  std::array<std::uint8_t, kIconSize * kIconSize * 4> default_icon{};

  Capabilities capabilities;

  const WindowConfig& main_window() const { return windows.front(); }
  const nlohmann::json& plugin_settings(const std::string& name) const;
};

// Builds the configuration around the given interface files. Throws
// std::invalid_argument when one of the fixed texts does not parse.
AppConfig build_app_config(const AssetTable& assets);

}  // namespace halvane
