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

// The system's package installer by its absolute path in `folders`, as an
// argument vector (run as root by halvane-install-update, root_install.h):
// a .deb through apt-get where it exists (its dependencies are resolved
// before anything is unpacked; it removes no other package), else dpkg -i,
// which the caller runs only once the dependencies are known to be there
// (`dpkg_only`); an .rpm through rpm -U, which installs nothing while a
// dependency is missing.
struct InstallerCommand {
  std::vector<std::string> argv;
  bool dpkg_only = false;
};
Outcome<InstallerCommand> installer_command(const std::string& kind, const std::filesystem::path& package,
                                            const std::vector<std::filesystem::path>& folders = system_folders());
Status run_installer(const std::vector<std::string>& argv);

// The host's side of a .deb or .rpm update: `pkexec` (an absolute path) runs
// `program` (halvane-install-update, by its absolute path) as root, with the
// verified package's bytes on its standard input and its kind, the offered
// and the running version and the signature as arguments. The program checks
// its own copy again: what the user's processes do to `package` meanwhile
// cannot reach root. `environment` (a test build's) is set for pkexec.
struct PrivilegedInstall {
  std::string pkexec;
  std::string program;
  std::string kind;
  std::string offered;
  std::string running;
  std::string signature;
  std::vector<std::pair<std::string, std::string>> environment;
};
Status install_through_program(const std::filesystem::path& package, const PrivilegedInstall& install);

}  // namespace halvane::updater
