#pragma once
// One offered update from download to installation, on the calling thread:
// into a new private folder, the signature checked against the build's key,
// then the same file installed. The folder goes whatever happens.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/outcome.h"
#include "shell/updater/fetch.h"
#include "shell/updater/manifest.h"

namespace halvane::updater {

struct InstallTarget {
  std::string kind;               // "deb", "rpm" or "appimage"
  std::filesystem::path image;    // appimage: the file replaced
  std::string pkexec = "pkexec";  // deb, rpm
};

struct JobEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
  std::function<void()> finished;  // the download is complete; checking and installing follow
};

Status download_and_install(const FetchSettings& fetch, const std::string& public_key, const Release& release,
                            const InstallTarget& target, const JobEvents& events);

}  // namespace halvane::updater
