#pragma once
// One offered update from download to installation, on the calling thread:
// the signature's key id compared with the build's key first, then into a
// new private folder, the signature checked, the package's kind and own
// version checked, then installed: an image replaced by this process, a
// .deb or .rpm handed as bytes to halvane-install-update, which checks its
// own copy again as root (root_install.h). The folder goes whatever happens.

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/outcome.h"
#include "shell/updater/fetch.h"
#include "shell/updater/manifest.h"

namespace halvane::updater {

struct InstallTarget {
  std::string kind;             // "deb", "rpm" or "appimage"
  std::filesystem::path image;  // appimage: the file replaced
  std::string pkexec;           // deb, rpm: an absolute path
  std::string running_version;  // a package must be newer than this
  std::string program = {};     // deb, rpm: halvane-install-update, an absolute path
  // deb, rpm: set for pkexec (a test build's stand-in), e.g. the test key.
  std::vector<std::pair<std::string, std::string>> environment = {};
};

struct JobEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  // Coalesced: a few a second at most, each with the bytes since the last.
  std::function<void(std::uint64_t chunk_length)> progress;
  std::function<void()> finished;  // the download is complete; checking and installing follow
};

// `cancellable` ends the download and the checks (the program is closing);
// an installer that has started is waited for, since breaking it off is what
// leaves a package half-installed.
Status download_and_install(const FetchSettings& fetch, const std::string& public_key, const Release& release,
                            const InstallTarget& target, const JobEvents& events, GCancellable* cancellable = nullptr);

}  // namespace halvane::updater
