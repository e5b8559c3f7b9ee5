#include "credentials/legacy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace halvane::credentials {

namespace {

// Mode of the temporary file, and so of the legacy file after the rename: it
// holds secrets.
constexpr mode_t kFileMode = 0600;

std::string os_error(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

Failure os_failure(int code) { return fail(os_error(code)); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now, so that a failing close is reported rather than lost.
  Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return os_failure(errno);
    return done();
  }

 private:
  int fd_;
};

Status write_all(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  return done();
}

}  // namespace

std::filesystem::path sibling(const std::filesystem::path& path, const std::string& suffix) {
  std::filesystem::path name = path.filename();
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
  FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
  if (!file.valid()) return os_failure(errno);
  HALVANE_CHECK(write_all(file.get(), text));
  if (::fsync(file.get()) != 0) return os_failure(errno);
  HALVANE_CHECK(file.close());
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return os_failure(errno);
  return done();
}

Outcome<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return os_failure(errno);
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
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
