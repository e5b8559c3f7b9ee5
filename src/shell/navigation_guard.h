#pragma once
// Keeps the main frame on the page origin: navigations elsewhere, new windows
// and addresses or files dropped on the window from outside are refused.

#include <webkit2/webkit2.h>

#include <string>

namespace halvane {

// `test_origin` (test builds only, empty otherwise) is one more origin the
// main frame may be navigated to, so a test can run script on a page of
// another origin in the app's own web view.
void install_navigation_guard(WebKitWebView* view, std::string test_origin = {});

}  // namespace halvane
