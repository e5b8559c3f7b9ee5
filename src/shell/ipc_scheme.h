#pragma once
// ipc://localhost/<command name> carries command requests from the page:
// POST with a JSON arguments object (application/json) or a raw body
// (application/octet-stream) and its headers. The answer is 200 with the JSON
// result or 400 with the error text, always with the page origin allowed.

#include <webkit2/webkit2.h>

namespace halvane {

class Shell;

void install_ipc_scheme(WebKitWebContext* context, Shell& shell);

}  // namespace halvane
