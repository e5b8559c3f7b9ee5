#pragma once
// The window's light or dark theme. The web view's prefers-color-scheme
// follows GTK's dark-theme preference, so setting that is what reaches the page.

#include <nlohmann/json.hpp>

#include "base/outcome.h"

namespace halvane {

enum class ThemeChoice { Light, Dark, Desktop };

// "light", "dark", or null for the desktop's own choice.
Outcome<ThemeChoice> parse_window_theme(const nlohmann::json& value);

class WindowTheme {
 public:
  void apply(ThemeChoice choice);
  bool dark() const { return dark_; }

 private:
  bool dark_ = false;
};

// The desktop's colour-scheme preference from the settings portal; light when
// the portal is absent or says nothing.
bool desktop_prefers_dark();

}  // namespace halvane
