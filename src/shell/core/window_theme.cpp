/*
 * Turns the page's theme request into GTK's dark-theme preference. When the choice is left to the
 * desktop, it asks the settings portal once, over the session bus, at the moment of applying.
 */
#include "shell/core/window_theme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace halvane {

namespace {

// This bounds the synchronous portal call, which blocks the calling thread for up to half a
// second.
constexpr int kPortalTimeoutMs = 500;

}  // namespace

Outcome<ThemeChoice> parse_window_theme(const nlohmann::json& value) {
  if (value.is_null()) return ThemeChoice::Desktop;
  if (value == "light") return ThemeChoice::Light;
  if (value == "dark") return ThemeChoice::Dark;
  // Any other value fails, with its JSON shown in the message, including other strings and
  // non-strings.
  return fail("unknown window theme " + value.dump() + ": expected \"light\", \"dark\" or null");
}

bool desktop_prefers_dark() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  // NO_AUTO_START keeps the call from starting a portal that is not running; the call then fails
  // and the result is light.
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, nullptr, nullptr);
  g_object_unref(bus);
  if (answer == nullptr) return false;
  // The value arrives wrapped once or twice in variants, by portal version.
  GVariant* value = nullptr;
  g_variant_get(answer, "(v)", &value);
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  // Only a uint32 equal to 1 gives dark; any other number or type gives light.
  const bool dark =
      value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) == 1;
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(answer);
  return dark;
}

void WindowTheme::apply(ThemeChoice choice) {
  dark_ = choice == ThemeChoice::Dark || (choice == ThemeChoice::Desktop && desktop_prefers_dark());
  // This is GTK's process-wide setting, not a per-window one.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark_ ? TRUE : FALSE, nullptr);
}

}  // namespace halvane
