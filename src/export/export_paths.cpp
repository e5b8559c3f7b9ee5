/*
 * Splits an export path into components and judges only the last one. export_file_name picks the
 * file name, export_folder rebuilds what comes before it, and allowed_path adds the dotfile and
 * .json rules on top of export_file_name. is_bare_file_name and file_stem work on a single name
 * without splitting it.
 */
#include "export/export_paths.h"

#include <vector>

#include "export/export_text.h"

namespace halvane {

namespace {

// The path's components as the path reader sees them: empty ones and "."
// dropped, except a "." that opens a relative path.
struct Components {
  bool rooted = false;
  std::vector<std::string_view> parts;
};

// The loop runs while start <= size, so a path ending in "/" yields one last empty piece, which is
// dropped. For example, "./a//./b/" gives ".", "a", "b" and is not rooted, while "/./a" gives only
// "a".
Components components_of(std::string_view path) {
  Components out;
  out.rooted = !path.empty() && path.front() == '/';
  std::size_t start = 0;
  bool first = true;  // no component read yet
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty()) {
      if (part != "." || (first && !out.rooted)) out.parts.push_back(part);
      first = false;
    }
    start = end + 1;
  }
  return out;
}

bool equals_json_ignoring_case(std::string_view extension) {
  constexpr std::string_view kJson = "json";
  if (extension.size() != kJson.size()) return false;
  for (std::size_t i = 0; i < kJson.size(); ++i) {
    char c = extension[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kJson[i]) return false;
  }
  return true;
}

}  // namespace

Outcome<std::string> export_file_name(std::string_view path) {
  const auto no_file = [] { return fail("the export path names no file"); };
  if (path.find('\0') != std::string_view::npos) return no_file();
  const Components components = components_of(path);
  if (components.parts.empty()) return no_file();
  const std::string_view last = components.parts.back();
  // A last "." can only be the lone opening component of a relative path such as "./" or ".", so
  // this refuses paths that name no file.
  if (last == "." || last == ".." || !is_valid_utf8(last)) return no_file();
  return std::string(last);
}

std::filesystem::path export_folder(std::string_view path) {
  Components components = components_of(path);
  // Drops the last component, then rejoins the rest with single slashes: "a//b/./c" gives "a/b",
  // "/c" gives "/", and "c" gives ".".
  if (!components.parts.empty()) components.parts.pop_back();
  std::string folder = components.rooted ? "/" : "";
  for (std::size_t i = 0; i < components.parts.size(); ++i) {
    if (i > 0) folder += '/';
    folder += components.parts[i];
  }
  return folder.empty() ? std::filesystem::path(".") : std::filesystem::path(folder);
}

Status allowed_path(std::string_view path) {
  HALVANE_TRY(name, export_file_name(path));
  // export_file_name never answers an empty name, so front() always has a character to read.
  if (name.front() == '.') return fail("an export cannot be written to a dotfile");
  const std::size_t dot = name.rfind('.');
  // The extension is what follows the last ".": "a.tar.JSON" passes, while "json" (no dot) and
  // "a.json.bak" fail.
  if (dot == std::string::npos || !equals_json_ignoring_case(std::string_view(name).substr(dot + 1))) {
    return fail("an export can only be written to a .json file");
  }
  return done();
}

bool is_bare_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The view is built with an explicit length of 3 so the NUL is part of the set; a plain literal
  // would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string file_stem(std::string_view name) {
  // A name with no dot is kept whole; "report.v2.json" gives "report.v2".
  const std::size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

}  // namespace halvane
