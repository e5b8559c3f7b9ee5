#pragma once
// Putting a verified package in place, the way this copy was installed.

#include <filesystem>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "shell/updater/system_program.h"

namespace halvane::updater {

// The self-contained image: the new bytes go to a temporary beside the image,
// with the image's mode, are synced and renamed over it, so the image is
// either the old one or the whole new one.
Status replace_image(const std::filesystem::path& verified, const std::filesystem::path& image);

// The system's package installer under `pkexec` (an absolute path), the
// installer too by its absolute path in `folders`, as an argument vector:
// a .deb through apt-get where it exists (its dependencies are resolved
// before anything is unpacked; it removes no other package), else dpkg -i,
// which the caller runs only once the dependencies are known to be there
// (`dpkg_only`); an .rpm through rpm -U, which installs nothing while a
// dependency is missing.
struct InstallerCommand {
  std::vector<std::string> argv;
  bool dpkg_only = false;
};
Outcome<InstallerCommand> installer_command(const std::string& pkexec, const std::string& kind,
                                            const std::filesystem::path& package,
                                            const std::vector<std::filesystem::path>& folders = system_folders());
Status run_installer(const std::vector<std::string>& argv);

}  // namespace halvane::updater
