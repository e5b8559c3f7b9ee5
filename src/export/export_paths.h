#pragma once
// Which paths an export may name. Only the last component is judged; no file
// is touched.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace halvane {

// The path's last component when it is a normal file name (not empty, ".",
// ".." or a root) in valid UTF-8; otherwise "the export path names no file".
// Repeated and trailing "/" and inner "." components are read through, as path
// components are. A NUL byte anywhere refuses the path: a C call would cut it
// short at the NUL, after this check had seen the ".json" behind it.
Outcome<std::string> export_file_name(std::string_view path);

// The folder that holds the path's last component ("." for a bare name).
std::filesystem::path export_folder(std::string_view path);

// A UTF-8 file name that does not begin with "." and whose extension is "json"
// in any ASCII letter case; each rule has its own text.
Status allowed_path(std::string_view path);

// A name with no "/", "\" or NUL that is its own last component (not empty,
// "." or ".."): what a recovery copy may be asked to be called.
bool is_bare_file_name(std::string_view name);

// The name without its last extension: everything before the last ".".
std::string file_stem(std::string_view name);

}  // namespace halvane
