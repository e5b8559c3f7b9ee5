#pragma once
// Keeps the main frame on the page origin: navigations elsewhere, new windows
// and addresses or files dropped on the window from outside are refused.

#include <webkit2/webkit2.h>

namespace halvane {

void install_navigation_guard(WebKitWebView* view);

}  // namespace halvane
