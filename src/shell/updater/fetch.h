#pragma once
// HTTPS requests of the updater, made with libsoup's blocking calls on the
// calling thread (never the main loop's): the manifest as text, a package
// streamed into a file. Only https is ever requested, also after a redirect.

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/outcome.h"
#include "shell/updater/package_limits.h"

namespace halvane::updater {

struct FetchSettings {
  // When set, the only certificate authorities trusted (a test build's CA);
  // else the system's.
  std::string ca_file;
  // A download longer than this is refused (package_limits.h).
  std::uint64_t bytes_at_most = kPackageBytesAtMost;
};

// Told once the answer's headers are in (the size when the server gave a
// Content-Length), then of each chunk written.
struct DownloadProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> chunk;
};

// `cancellable` breaks a request off (the program is closing). A download
// longer than its Content-Length or than `bytes_at_most` is refused and its
// file removed; one whose known length the folder has no room for is refused
// before its first byte.
Outcome<std::string> fetch_text(const FetchSettings& settings, const std::string& url,
                                GCancellable* cancellable = nullptr);
Status download_to(const FetchSettings& settings, const std::string& url, const std::filesystem::path& file,
                   const DownloadProgress& progress, GCancellable* cancellable = nullptr);

}  // namespace halvane::updater
