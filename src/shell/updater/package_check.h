#pragma once
// What a verified download must be before it is installed. The manifest is
// not signed, the package is: a hostile download host can offer an older,
// validly signed package under a newer version, so the version that counts is
// the one the package declares itself. And a package of another kind than
// this copy's (a .deb to an .rpm copy, either to an image) is refused.

#include <gio/gio.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "shell/updater/system_program.h"

namespace halvane::updater {

// "deb", "rpm", "executable" (an executable ELF file of this program's own
// class and machine, or a #! script: what an image copy can run), "elf" (an
// ELF file that is not that) or "" by the file's first bytes.
std::string package_kind_of(const std::filesystem::path& file);

// The version a .deb (dpkg-deb) or an .rpm (rpm) declares.
Outcome<std::string> package_version(std::string_view kind, const std::filesystem::path& file,
                                     GCancellable* cancellable = nullptr);

// The version of the package of the same name as `file` that this machine
// has installed (dpkg-query, rpm), nullopt when it has none.
Outcome<std::optional<std::string>> installed_version(
    std::string_view kind, const std::filesystem::path& file,
    const std::vector<std::filesystem::path>& folders = system_folders());

// Done when `file` is a package for a copy of `copy_kind` ("deb", "rpm",
// "appimage") and, for a .deb or .rpm, its own version is `offered` and
// newer than `running`. An image's version cannot be read, so there the kind
// alone is checked.
Status check_package(std::string_view copy_kind, const std::filesystem::path& file, std::string_view offered,
                     std::string_view running, GCancellable* cancellable = nullptr);

}  // namespace halvane::updater
