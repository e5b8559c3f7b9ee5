#pragma once
// The plain file "credentials.json" in which earlier builds kept the credential
// map, and the file operations its migration needs.

#include <filesystem>
#include <optional>
#include <string>

#include "base/outcome.h"
#include "credentials/credential_map.h"

namespace halvane::credentials {

inline constexpr const char* kLegacyFileName = "credentials.json";
inline constexpr const char* kTemporarySuffix = ".tmp";
inline constexpr const char* kCorruptSuffix = ".corrupt";

// `path` with its file name extended by `suffix`; a path without a file name
// ("/", "dir/", "..") gets the suffix as its file name.
std::filesystem::path sibling(const std::filesystem::path& path, const std::string& suffix);

// Replaces the file at `path` with the compact JSON of `map`, through
// sibling(path, ".tmp") written with mode 0600 and synced before the rename, so
// the file holds either the old text or the new one. Creates missing parent
// folders. A temporary file left by a failure is not removed. Failures carry the
// operating system's description.
Status write(const std::filesystem::path& path, const CredentialMap& map);

// The whole file; nullopt when it does not exist. Any other failure (a folder
// in its place, no permission) is an error.
Outcome<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

// Puts an unparsable legacy file aside under its name followed by ".corrupt",
// replacing an older one. Best effort: the caller goes on either way.
void put_aside(const std::filesystem::path& path);

}  // namespace halvane::credentials
