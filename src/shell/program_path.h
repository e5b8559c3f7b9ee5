#pragma once
// The one path that starts this program again: written into the desktop
// entry, replaced by an image update, started by a restart. Decided from what
// held when the process started: after a package upgrade /proc/self/exe names
// the replaced file with " (deleted)" appended.

#include <string>

namespace halvane {

struct ProgramStart {
  std::string package_kind;  // the marker's kind
  std::string appimage;      // $APPIMAGE, or empty
  bool appimage_is_regular_file = false;
  std::string appdir;      // $APPDIR, or empty
  std::string executable;  // /proc/self/exe at start
};

// The image only when the marker says appimage, the image is a regular file
// and the executable lies under APPDIR; otherwise the executable.
std::string program_path(const ProgramStart& start);

// Read once, at the first call (the shell makes it while it is built).
const ProgramStart& program_start();

}  // namespace halvane
