#pragma once
// app://localhost/ serves the embedded interface files, and nothing else.

#include <webkit2/webkit2.h>

namespace halvane {

class Shell;

void install_page_scheme(WebKitWebContext* context, Shell& shell);

}  // namespace halvane
