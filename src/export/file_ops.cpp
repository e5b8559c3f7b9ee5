/*
 * Forwards each FileOps member straight to the POSIX or C call of the same name. The default
 * object therefore acts on the real file system, and a test subclass changes only the steps it
 * overrides.
 */
#include "export/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace halvane {

int FileOps::open(const char* path, int flags, mode_t mode) {
  int fd;
  // open is the only member that retries EINTR itself; read and write leave retries to their
  // callers.
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t FileOps::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
ssize_t FileOps::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::link(const char* from, const char* to) { return ::link(from, to); }
int FileOps::unlink(const char* path) { return ::unlink(path); }
int FileOps::rename(const char* from, const char* to) { return std::rename(from, to); }
int FileOps::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int FileOps::chmod(const char* path, mode_t mode) { return ::chmod(path, mode); }
int FileOps::stat(const char* path, struct stat* info) { return ::stat(path, info); }
int FileOps::lstat(const char* path, struct stat* info) { return ::lstat(path, info); }
ssize_t FileOps::readlink(const char* path, char* buffer, std::size_t size) { return ::readlink(path, buffer, size); }
// A null buffer asks realpath to allocate the result with malloc, so the caller releases it with
// free.
char* FileOps::realpath(const char* path) { return ::realpath(path, nullptr); }

FileOps& system_file_ops() {
  // Built on first use and shared by every caller after that.
  static FileOps ops;
  return ops;
}

}  // namespace halvane
