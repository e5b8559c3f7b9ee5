// Test builds only: hooks on the page for the end-to-end tests, each turned
// on by a flag of the harness (a release build has no flag and does nothing).
//   --halvane-test-record-texts         a document-start script records every
//                                       text the element "root" shows, in order,
//                                       in window.__HALVANE_ROOT_TEXTS__
//   --halvane-test-missing-path=<prefix> page paths beginning with <prefix>
//                                       answer 404, as a file missing after an
//                                       update would
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvane {

class MainWindow;

void install_test_page_hooks(const std::vector<std::string>& args, MainWindow& window);

// True when the flags make this page path answer 404.
bool test_page_missing(const std::vector<std::string>& args, std::string_view path);

}  // namespace halvane
