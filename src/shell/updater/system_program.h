#pragma once
// The system's own tools the updater runs (the package installer, the package
// readers, pkexec), by absolute path: pkexec runs its program as root, and
// neither it nor we should take a name from whatever PATH this process has.

#include <gio/gio.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace halvane::updater {

// /usr/bin, /bin, /usr/sbin, /sbin.
const std::vector<std::filesystem::path>& system_folders();

// The first executable file `name` in `folders`; empty when there is none.
std::string find_system_program(std::string_view name,
                                const std::vector<std::filesystem::path>& folders = system_folders());

// Runs `argv` (argv[0] an absolute path) to its end and answers its standard
// output; a status other than 0 fails with its standard error. `cancellable`
// ends the wait (the program is then killed).
Outcome<std::string> run_for_output(const std::vector<std::string>& argv, GCancellable* cancellable = nullptr);

}  // namespace halvane::updater
