/*
 * Keeps the credential map in a plain file. write serialises the map to compact JSON, writes it to
 * a temporary sibling with owner-only mode, syncs it and renames it over the target, so a reader
 * sees either the old text or the new one. read_whole_file returns the bytes and tells a missing
 * file apart from other failures. put_aside renames an unparsable file out of the way, and sibling
 * derives both the temporary name and the aside name.
 */
#include "credentials/legacy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace halvane::credentials {

namespace {

// Mode of the temporary file, and so of the legacy file after the rename: it
// holds secrets.
constexpr mode_t kFileMode = 0600;

// A write may store fewer bytes than asked, so the loop resumes after the count stored so far;
// EINTR retries the same chunk.
Status write_all(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_failure();
    }
    written += static_cast<std::size_t>(n);
  }
  return done();
}

}  // namespace

std::filesystem::path sibling(const std::filesystem::path& path, const std::string& suffix) {
  std::filesystem::path name = path.filename();
  // Example: "dir/credentials.json" with ".tmp" gives "dir/credentials.json.tmp", while "dir/" has
  // an empty file name and gives "dir/.tmp".
  if (name.empty() || name == "." || name == "..") return path / suffix;
  std::filesystem::path result = path;
  result.replace_filename(name.string() + suffix);
  return result;
}

Status write(const std::filesystem::path& path, const CredentialMap& map) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return os_failure(error.value());
  }
  HALVANE_TRY(text, compact_json(map));

  std::filesystem::path temporary = sibling(path, kTemporarySuffix);
  // O_TRUNC drops whatever a failed earlier write left in the temporary file.
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
  if (!file) return last_os_failure();
  HALVANE_CHECK(write_all(file.get(), text));
  // The sync comes before the rename so that the file's name never points at data held only in
  // memory.
  if (::fsync(file.get()) != 0) return last_os_failure();
  HALVANE_CHECK(file.close());
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return last_os_failure();
  return done();
}

Outcome<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    // A missing file is a success without a value; an existing empty file gives an empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return last_os_failure();
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_failure();
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

void put_aside(const std::filesystem::path& path) {
  std::filesystem::path aside = sibling(path, kCorruptSuffix);
  // Ignored on purpose: the next command finds the file again and retries.
  (void)std::rename(path.c_str(), aside.c_str());
}

}  // namespace halvane::credentials
