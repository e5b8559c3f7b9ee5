/*
 * Starts a new copy of the program in place of this one: the single-instance name is let go before
 * the spawn and, when the spawn fails, claimed again, so this instance keeps receiving later
 * launches.
 */
#include "shell/plugins/restart.h"

#include <glib.h>

#include "base/glib_ptr.h"

namespace halvane {

Status start_replacement(const std::string& program, SingleInstanceName* name) {
  const bool had_name = name != nullptr && name->owned();
  if (had_name) name->release();
  const gchar* argv[] = {program.c_str(), nullptr};
  GError* raw = nullptr;
  const bool started =
      g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &raw);
  ErrorPtr error(raw);
  if (started) return done();
  std::string text = "cannot restart " + program + ": " + message_or(error, "no detail");
  // Only when the name was owned before: claim() opens a new bus connection, and an answer other
  // than owned is added to the failure text.
  if (had_name && name->claim() != SingleInstanceName::Claim::owned) {
    text += "; another instance has taken the single-instance name meanwhile";
  }
  return fail(text);
}

}  // namespace halvane
