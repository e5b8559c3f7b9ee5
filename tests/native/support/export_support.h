/*
 * Builds inputs and inspects results for the export suites. ExportApp registers an ExportStreams
 * in the fake application's managed state, and the request helpers shape a CommandRequest with
 * either a raw byte body or JSON arguments, plus headers. The folder and mode helpers read back
 * what a command left on disk. FaultOps replaces the real FileOps: it counts each overridden call
 * per Step, can refuse one chosen call with a chosen errno, and can flip the first byte read from
 * one opened file.
 */
#pragma once
// Shared pieces of the export suites: requests as the transport builds them,
// small file helpers, and FileOps that fail or corrupt one chosen step.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_request.h"
#include "export/export_streams.h"
#include "export/file_ops.h"

#include "support/fake_app.h"
#include "support/files.h"

namespace halvane::testing {

// The fake application with the streamed-copy registry that start-up registers.
class ExportApp final : public FakeApp {
 public:
  // The registry is stored once at construction, and streams() then looks it up by type, so both
  // refer to the same object.
  ExportApp() { state().manage(std::make_shared<ExportStreams>()); }
  ExportStreams& streams() { return state().get<ExportStreams>(); }
};

// Copies the characters byte for byte and adds no terminator.
inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline CommandRequest raw_request(std::string name, Bytes body,
                                  std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
  // The headers start empty, and each pair is then added in list order; a repeated key is passed
  // to add once per occurrence.
  CommandRequest request{std::move(name), std::move(body), {}};
  for (const auto& [key, value] : headers) request.headers.add(key, value);
  return request;
}

inline CommandRequest json_request(std::string name, nlohmann::json arguments,
                                   std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
  // Same shape as raw_request, except that the body slot carries the JSON arguments.
  CommandRequest request{std::move(name), std::move(arguments), {}};
  for (const auto& [key, value] : headers) request.headers.add(key, value);
  return request;
}

// Every name in the folder, sorted; an absent folder has none.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // The error code absorbs a missing or unreadable folder, so the loop sees no entries and the
  // result is empty instead of an exception.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorting makes comparisons with expected lists independent of directory order.
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> dot_names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (auto& name : names_in(dir)) {
    // Keeps only hidden names, which stay sorted because names_in already sorted them.
    if (name.front() == '.') names.push_back(name);
  }
  return names;
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  // lstat describes a symlink itself, not its target. A failure returns 0, which cannot be told
  // apart from a file with no permission bits.
  if (::lstat(path.c_str(), &info) != 0) return 0;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type; for example, a
  // regular file with mode 0100644 gives 0644.
  return info.st_mode & 07777;
}

inline mode_t current_umask() {
  // The umask can only be read by setting it, so the old mask is put straight back; the process
  // mask is 0 in between.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Fails or corrupts one chosen call; everything else is the real call.
class FaultOps : public FileOps {
 public:
  // Opens are split into three steps by their flags, and fsync into two depending on whether the
  // descriptor was opened as a folder.
  enum class Step { CreateFile, OpenRead, Read, Write, SyncFile, OpenDir, SyncDir, Link, Unlink, Rename, Mkdir, Chmod };

  // With no step_, nothing is refused; calls are only counted and created paths recorded.
  FaultOps() = default;
  // The `nth` call (from 1) of `step` fails with `error`.
  FaultOps(Step step, int error, int nth = 1) : step_(step), error_(error), nth_(nth) {}

  // The data of the `nth` file opened for reading comes back with its first byte changed.
  static FaultOps corrupting_read(int nth) {
    FaultOps ops;
    // OpenRead calls count from 1, so the default of 0 never marks a file.
    ops.corrupt_open_ = nth;
    return ops;
  }

  // Runs before each exclusive creation, with the path about to be created.
  std::function<void(const char*)> before_create;
  // Holds the path of every creating open in call order, including opens that are then refused or
  // fail.
  std::vector<std::string> created;

  int calls(Step step) const {
    auto found = counts_.find(step);
    return found == counts_.end() ? 0 : found->second;
  }

  int open(const char* path, int flags, mode_t mode) override {
    // O_DIRECTORY wins over O_CREAT; an open with neither flag counts as a read open.
    const Step step = (flags & O_DIRECTORY) ? Step::OpenDir : (flags & O_CREAT) ? Step::CreateFile : Step::OpenRead;
    if (step == Step::CreateFile) {
      // The hook runs before the fault check, so it sees the path even when that creation is
      // refused.
      if (before_create) before_create(path);
      created.emplace_back(path);
    }
    if (hit(step)) return refuse();
    const int fd = FileOps::open(path, flags, mode);
    if (fd < 0) return fd;
    // A reused descriptor number forgets its earlier file. A reopened folder fd is then not synced
    // as a folder, and a stale corruption mark is dropped.
    dir_fds_.erase(fd);
    if (fd == corrupt_fd_) corrupt_fd_ = -1;
    if (step == Step::OpenDir) dir_fds_.insert(fd);
    // calls(OpenRead) already includes this open, so with corrupt_open_ set to 2 the second read
    // open is marked.
    if (step == Step::OpenRead && calls(Step::OpenRead) == corrupt_open_) corrupt_fd_ = fd;
    return fd;
  }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    if (hit(Step::Read)) return refuse();
    const ssize_t got = FileOps::read(fd, buffer, size);
    // Only the first read that returns data is altered, and then the mark clears; for example,
    // "abc" comes back as 0x9E, 'b', 'c'.
    if (got > 0 && fd == corrupt_fd_) {
      static_cast<unsigned char*>(buffer)[0] ^= 0xFF;
      corrupt_fd_ = -1;
    }
    return got;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return hit(Step::Write) ? refuse() : FileOps::write(fd, data, size);
  }
  int fsync(int fd) override {
    // An fsync counts as SyncDir only for a descriptor this object opened with O_DIRECTORY.
    return hit(dir_fds_.count(fd) ? Step::SyncDir : Step::SyncFile) ? refuse() : FileOps::fsync(fd);
  }
  int link(const char* from, const char* to) override { return hit(Step::Link) ? refuse() : FileOps::link(from, to); }
  int unlink(const char* path) override { return hit(Step::Unlink) ? refuse() : FileOps::unlink(path); }
  int rename(const char* from, const char* to) override {
    return hit(Step::Rename) ? refuse() : FileOps::rename(from, to);
  }
  int mkdir(const char* path, mode_t mode) override { return hit(Step::Mkdir) ? refuse() : FileOps::mkdir(path, mode); }
  int chmod(const char* path, mode_t mode) override { return hit(Step::Chmod) ? refuse() : FileOps::chmod(path, mode); }

 private:
  bool hit(Step step) {
    // Every call bumps its counter whether or not it fails, so nth counts all calls of that step,
    // including earlier successful ones.
    const int count = ++counts_[step];
    // Only the single nth call fails; later calls of the same step go through to the real call.
    return step_ && *step_ == step && count == nth_;
  }
  int refuse() {
    // Sets errno so that a caller checking it after -1 sees the chosen error, as after a real
    // failed system call.
    errno = error_;
    return -1;
  }

  std::optional<Step> step_;
  int error_ = 0;
  int nth_ = 0;
  int corrupt_open_ = 0;
  // -1 means no descriptor is marked for corruption.
  int corrupt_fd_ = -1;
  std::set<int> dir_fds_;
  std::map<Step, int> counts_;
};

}  // namespace halvane::testing
