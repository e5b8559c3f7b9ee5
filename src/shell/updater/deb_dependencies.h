#pragma once
// Whether the dependencies a .deb declares are installed, asked of dpkg-query
// and dpkg. Only for a system without apt-get: dpkg -i unpacks a package
// before it looks at its dependencies, and one that is missing then leaves
// the program half-installed.

#include <gio/gio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "shell/updater/system_program.h"

namespace halvane::updater {

// Done when every Pre-Depends and Depends entry of `package` has an
// alternative that is installed in a version that satisfies it. A name only
// another package provides counts as missing: refusing is the safe mistake.
Status check_deb_dependencies(const std::filesystem::path& package, GCancellable* cancellable = nullptr,
                              const std::vector<std::filesystem::path>& folders = system_folders());

// The same for a field's text ("a (>= 1), b | c:any").
Status check_dependency_text(const std::string& text, GCancellable* cancellable = nullptr,
                             const std::vector<std::filesystem::path>& folders = system_folders());

}  // namespace halvane::updater
