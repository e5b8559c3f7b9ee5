#include "app/setup_hook.h"

#include "app/startup_faults.h"
#include "shell/main_window.h"
#include "shell/shell.h"

namespace halvane {

namespace {

void exit_when_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Shell*>(data)->exit(0);
}

}  // namespace

Status setup_app(Shell& shell) {
  if (startup_fault(shell.args(), StartupStep::Setup)) return fail("test fault in the setup hook");
  if (exit_on_first_load(shell.args())) {
    g_signal_connect(shell.main_window()->view(), "load-changed", G_CALLBACK(exit_when_loaded), &shell);
  }
  return done();
}

}  // namespace halvane
