// Test builds only: hooks on the page for the end-to-end tests, each turned
// on by a flag of the harness (a release build has no flag and does nothing).
//   --halvane-test-record-texts         a document-start script records every
//                                       text the element "root" shows, in order,
//                                       in window.__HALVANE_ROOT_TEXTS__
//   --halvane-test-missing-path=<prefix> page paths beginning with <prefix>
//                                       answer 404, as a file missing after an
//                                       update would
//   --halvane-test-exit-when-painted=<css selector>
//                                       the process ends with status 0 at the
//                                       second frame after an element matching
//                                       the selector is in the page (start-up
//                                       benchmarks: to the screen painted)
//   --halvane-test-foreign-origin=<origin> the main frame may be navigated to
//                                       that origin too (a page of another
//                                       origin in the app's own web view)
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane {

class MainWindow;

// `exit` ends the process with status 0 (for --halvane-test-exit-when-painted).
void install_test_page_hooks(const std::vector<std::string>& args, MainWindow& window, std::function<void()> exit);

// True when the flags make this page path answer 404.
bool test_page_missing(const std::vector<std::string>& args, std::string_view path);

// The origin of --halvane-test-foreign-origin, or empty (always in a release build).
std::string test_foreign_origin(const std::vector<std::string>& args);

}  // namespace halvane
