#include "app/setup_hook.h"

#include "app/startup_faults.h"
#include "shell/shell.h"

namespace halvane {

Status setup_app(Shell& shell) {
  if (startup_fault(shell.args(), StartupStep::Setup)) return fail("test fault in the setup hook");
  return done();
}

}  // namespace halvane
