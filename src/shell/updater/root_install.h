#pragma once
// The privileged half of installing a .deb or .rpm update, run as root by
// pkexec under the program's own polkit action (halvane-install-update). It
// takes the package's bytes on a descriptor from the unprivileged host, never
// by a path the user could change, copies them into a folder only it can
// write, and checks that copy: the signature with the build's key, the kind,
// the version the release manifest offered, newer than both the running and
// the installed version. Only then does the system's installer run, on that
// copy; the folder goes whatever happens.

#include <filesystem>
#include <string>
#include <vector>

#include "base/outcome.h"

namespace halvane::updater {

struct RootInstallRequest {
  std::string kind;       // "deb" or "rpm"
  std::string offered;    // the version the release manifest offered
  std::string running;    // the version of the program that asks
  std::string signature;  // Base64 of the minisign signature file
};

struct RootInstallSettings {
  std::string public_key;             // Base64 of the minisign public-key file
  std::filesystem::path folder_base;  // where the private folder is made
  std::vector<std::filesystem::path> tool_folders;
};

// The program's arguments: <kind> <offered version> <running version> <signature>.
Outcome<RootInstallRequest> read_install_arguments(const std::vector<std::string>& args);

Status install_from_descriptor(int package_fd, const RootInstallRequest& request, const RootInstallSettings& settings);

// For the program itself: SIGTERM, SIGINT and SIGHUP (the session ends, a
// terminal's Ctrl-C) remove the installation's copy and folder before they
// end the process.
void remove_copy_on_signals();

}  // namespace halvane::updater
