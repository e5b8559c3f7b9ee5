/*
 * Builds each file step from FileOps calls, so a test's FileOps can make any one of them fail. A
 * -1 answer becomes the errno text through last_os_failure. read_blocks is the single read loop:
 * file_holds compares through it and copy_contents writes through it. Interrupted reads and writes
 * are retried; any other error ends the step at once.
 */
#include "export/file_io.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/os_error.h"
#include "export/digest.h"

namespace halvane {

Outcome<UniqueFd> create_exclusive(FileOps& ops, const std::filesystem::path& path, mode_t mode) {
  // O_EXCL with O_CREAT makes the call fail with EEXIST instead of opening a file that is already
  // there.
  UniqueFd fd(ops.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return last_os_failure();
  return fd;
}

Status write_all(FileOps& ops, int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ops.write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      // An interrupted write took no bytes, so the same span is offered again.
      if (errno == EINTR) continue;
      return last_os_failure();
    }
    if (wrote == 0) return os_failure(EIO);  // a write that takes nothing would loop forever
    // After a short write, the span moves past the bytes taken and the loop sends the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return done();
}

Status sync_file(FileOps& ops, int fd) {
  if (ops.fsync(fd) != 0) return last_os_failure();
  return done();
}

Status sync_directory(FileOps& ops, const std::filesystem::path& folder) {
  // A folder is flushed through a read-only descriptor on it; O_DIRECTORY makes the open fail when
  // the path is not a folder.
  UniqueFd dir(ops.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir) return last_os_failure();
  return sync_file(ops, dir.get());
}

Status read_blocks(FileOps& ops, int fd, const std::function<Status(std::span<const std::uint8_t>)>& take) {
  // One buffer is reused for every read, so a span handed to take holds only until the next read.
  std::vector<std::uint8_t> block(FILE_BLOCK_BYTES);
  for (;;) {
    const ssize_t got = ops.read(fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_os_failure();
    }
    if (got == 0) return done();
    HALVANE_CHECK(take(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(got))));
  }
}

Outcome<bool> file_holds(FileOps& ops, const std::filesystem::path& path, std::span<const std::uint8_t> expected) {
  UniqueFd file(ops.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!file) return last_os_failure();
  std::size_t offset = 0;
  bool same = true;
  // Read on to the end even after a difference: a read failure still answers as one.
  HALVANE_CHECK(read_blocks(ops, file.get(), [&](std::span<const std::uint8_t> block) {
    // The size test runs before memcmp, so a block never reads past the end of expected. With 10
    // bytes expected and a 12-byte file read in one block, 12 > 10 marks the file different.
    if (same && (block.size() > expected.size() - offset ||
                 std::memcmp(block.data(), expected.data() + offset, block.size()) != 0)) {
      same = false;
    }
    // Capped at the size of expected, so expected.size() - offset never wraps below zero. A file
    // that is too short ends with offset below that size and answers false.
    offset += std::min(block.size(), expected.size() - offset);
    return done();
  }));
  return same && offset == expected.size();
}

Status copy_contents(FileOps& ops, int from, int to) {
  return read_blocks(ops, from, [&](std::span<const std::uint8_t> block) { return write_all(ops, to, block); });
}

Status create_directories(FileOps& ops, const std::filesystem::path& folder) {
  if (ops.mkdir(folder.c_str(), 0777) == 0) return done();
  int error = errno;
  // Only ENOENT, a missing parent, leads to making the parent first and then trying once more.
  // has_relative_path stops the recursion at a root such as "/".
  if (error == ENOENT && folder.has_relative_path() && folder.parent_path() != folder) {
    HALVANE_CHECK(create_directories(ops, folder.parent_path()));
    if (ops.mkdir(folder.c_str(), 0777) == 0) return done();
    error = errno;
  }
  // Someone else's folder of that name (or one made meanwhile) serves as well.
  struct stat info {};
  if (ops.stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return done();
  // A non-folder under that name answers the first mkdir error, for example EEXIST for a regular
  // file.
  return os_failure(error);
}

}  // namespace halvane
