// halvane-install-update: installs a .deb or .rpm update of this program as
// root. The host starts it through pkexec under the polkit action
// com.halvane.desktop.install-update (packaging/), with the package's bytes
// on standard input and the rest as arguments (updater/root_install.h). Its
// last line on standard error says why it refused or failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/build_settings.h"
#include "shell/updater/root_install.h"
#include "shell/updater/system_program.h"

namespace {

using namespace halvane;

int refuse(const std::string& text) {
  std::fprintf(stderr, "halvane-install-update: %s\n", text.c_str());
  return 1;
}

std::string test_variable(const char* name) {
  if constexpr (!build::kTestBuild) return "";
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  // pkexec has already cleared the environment; a release build reads none of it.
  updater::RootInstallSettings settings{build::kUpdaterPubkey, "/var/tmp", updater::system_folders()};
  if constexpr (build::kTestBuild) {
    // The test build runs it as the tests' user, under a stand-in for pkexec:
    // their key, their temporary folder, and stand-ins for the installers first.
    if (auto key = test_variable("HALVANE_TEST_UPDATER_KEY"); !key.empty()) settings.public_key = key;
    if (auto tmp = test_variable("TMPDIR"); !tmp.empty()) settings.folder_base = tmp;
    if (auto tools = test_variable("HALVANE_TEST_INSTALL_TOOLS"); !tools.empty()) {
      settings.tool_folders.insert(settings.tool_folders.begin(), tools);
    }
  } else if (::geteuid() != 0) {
    return refuse("this program installs updates as root, through pkexec");
  }
  auto request = updater::read_install_arguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!request) return refuse(request.error());
  if (::isatty(STDIN_FILENO)) return refuse("the update's bytes are read from standard input, not a terminal");
  updater::remove_copy_on_signals();
  auto installed = updater::install_from_descriptor(STDIN_FILENO, *request, settings);
  if (!installed) return refuse(installed.error());
  return 0;
}
