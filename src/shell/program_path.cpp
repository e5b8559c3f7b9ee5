/*
 * Decides which path starts the program again, from facts read once when the process starts. It
 * answers the AppImage when the marker says appimage, the image is a regular file and the
 * executable lies under APPDIR; otherwise it answers the executable read from /proc/self/exe. The
 * facts are kept in a function-local static, so the first call fixes them.
 */
#include "shell/program_path.h"

#include <glib.h>

#include "base/glib_ptr.h"
#include "config/app_config.h"

namespace halvane {

namespace {

// Trailing slashes are trimmed, and the path must be longer and go on with '/': under "/opt/app/",
// "/opt/app/bin/x" lies inside, while "/opt/app" and "/opt/apps/x" do not.
bool lies_under(const std::string& path, std::string folder) {
  if (folder.empty()) return false;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

ProgramStart read_program_start() {
  ProgramStart start;
  start.package_kind = package_kind();
  // A failed readlink leaves the executable empty.
  GCharPtr self(g_file_read_link("/proc/self/exe", nullptr));
  if (self) start.executable = self.get();
  if (const char* image = g_getenv("APPIMAGE")) {
    start.appimage = image;
    start.appimage_is_regular_file = g_file_test(image, G_FILE_TEST_IS_REGULAR);
  }
  if (const char* appdir = g_getenv("APPDIR")) start.appdir = appdir;
  return start;
}

}  // namespace

std::string program_path(const ProgramStart& start) {
  if (start.package_kind == "appimage" && !start.appimage.empty() && start.appimage_is_regular_file &&
      lies_under(start.executable, start.appdir)) {
    return start.appimage;
  }
  return start.executable;
}

const ProgramStart& program_start() {
  static const ProgramStart start = read_program_start();
  return start;
}

}  // namespace halvane
