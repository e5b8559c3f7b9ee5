#pragma once
// The release manifest ("/desktop/latest.json" on the download host): which
// release it offers for this platform and package kind, and whether that is
// newer than the running version.

#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace halvane::updater {

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // https, checked
  std::string signature;  // Base64 of a minisign signature file, as the manifest gives it
};

// "linux-<arch>-<kind>", then "linux-<arch>", then the top-level url and signature.
std::string platform_key(std::string_view arch, std::string_view kind);

// nullopt when the manifest's version is not newer than `current`.
Outcome<std::optional<Release>> read_manifest(std::string_view text, std::string_view current, std::string_view arch,
                                              std::string_view kind);

// major.minor.patch, each a decimal number; false when either does not parse.
bool is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace halvane::updater
