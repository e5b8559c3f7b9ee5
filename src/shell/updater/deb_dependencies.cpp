/*
 * Checks a package's dependency fields entry by entry. check_deb_dependencies reads Pre-Depends
 * and Depends with dpkg-deb, joins them with commas and passes the text to check_dependency_text.
 * That splits the text into comma entries and '|' alternatives. An entry counts as met when
 * satisfied() finds one alternative installed through dpkg-query, with its version tested by dpkg
 * --compare-versions.
 */
#include "shell/updater/deb_dependencies.h"

#include <sstream>

namespace halvane::updater {

namespace {

std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\n");
  return text.substr(first, last - first + 1);
}

// Empty and blank parts are dropped, so "a, ,b" gives "a" and "b" and an empty text gives none.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);) {
    if (auto kept = trim(part); !kept.empty()) parts.push_back(std::move(kept));
  }
  return parts;
}

struct Tools {
  std::string query, dpkg;
};

// One alternative: "name[:arch] [(op version)]".
bool satisfied(const std::string& alternative, const Tools& tools, GCancellable* cancellable) {
  // For "libc6 (>= 2.31)" name becomes "libc6", relation ">=" and wanted "2.31"; without
  // parentheses both stay empty and any installed version will do.
  std::string name = alternative, relation, wanted;
  if (const auto open = alternative.find('('); open != std::string::npos) {
    name = trim(alternative.substr(0, open));
    const auto close = alternative.find(')', open);
    std::stringstream inside(
        alternative.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1));
    inside >> relation >> wanted;
    // A parenthesis lacking an operator or a version counts as unsatisfied.
    if (relation.empty() || wanted.empty()) return false;
  }
  if (const auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
  // Names left with a space, tab, '[' or '<', or starting with '-', are not queried and count as
  // missing.
  if (name.empty() || name.find_first_of(" \t[<") != std::string::npos || name[0] == '-') return false;
  auto status =
      run_for_output({tools.query, "--show", "--showformat=${db:Status-Abbrev}|${Version}\n", "--", name}, cancellable);
  if (!status) return false;
  for (const auto& line : split(*status, '\n')) {
    const auto bar = line.find('|');
    // Only lines whose status starts "ii" (desired install, installed) count; a package that is
    // known but not installed is skipped.
    if (bar == std::string::npos || line.compare(0, 2, "ii") != 0) continue;
    if (relation.empty()) return true;
    const std::string installed = line.substr(bar + 1);
    // dpkg --compare-versions exits zero when the relation holds, and a value here is taken as
    // that.
    if (run_for_output({tools.dpkg, "--compare-versions", installed, relation, wanted}, cancellable)) return true;
  }
  return false;
}

}  // namespace

Status check_dependency_text(const std::string& text, GCancellable* cancellable,
                             const std::vector<std::filesystem::path>& folders) {
  const Tools tools{find_system_program("dpkg-query", folders), find_system_program("dpkg", folders)};
  if (tools.query.empty() || tools.dpkg.empty())
    return fail("dpkg-query is not installed, so the update's dependencies cannot be checked");
  std::vector<std::string> missing;
  // For "a (>= 1), b | c:any" there are two entries; the second is met when b or c is installed.
  // An empty text has no entries and is done.
  for (const auto& entry : split(text, ',')) {
    bool any = false;
    for (const auto& alternative : split(entry, '|')) {
      if ((any = satisfied(alternative, tools, cancellable))) break;
    }
    if (!any) missing.push_back(entry);
  }
  if (missing.empty()) return done();
  std::string list;
  for (const auto& entry : missing) list += (list.empty() ? "" : ", ") + entry;
  return fail("the update needs packages that are not installed (" + list + "); nothing was installed");
}

Status check_deb_dependencies(const std::filesystem::path& package, GCancellable* cancellable,
                              const std::vector<std::filesystem::path>& folders) {
  const std::string reader = find_system_program("dpkg-deb", folders);
  if (reader.empty()) return fail("dpkg-deb is not installed, so the update's dependencies cannot be checked");
  std::string all;
  for (const char* field : {"Pre-Depends", "Depends"}) {
    auto value = run_for_output({reader, "--field", package.string(), field}, cancellable);
    if (!value) return fail("the update's dependencies could not be read: " + value.error());
    if (auto text = trim(*value); !text.empty()) all += (all.empty() ? "" : ", ") + text;
  }
  return check_dependency_text(all, cancellable, folders);
}

}  // namespace halvane::updater
