#pragma once
// The file-system calls of the export module, behind one seam. Production code
// uses system_file_ops(); tests hand in a subclass that makes one chosen step
// fail, to see what each failure leaves on disk. Closing a descriptor
// (UniqueFd) is not a step that can fail a command, so it bypasses FileOps.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace halvane {

// Each member answers as the POSIX call of the same name: -1 (or nullptr) with
// errno set on failure.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t read(int fd, void* buffer, std::size_t size);
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual int fsync(int fd);
  virtual int link(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int rename(const char* from, const char* to);
  virtual int mkdir(const char* path, mode_t mode);
  virtual int chmod(const char* path, mode_t mode);
  virtual int stat(const char* path, struct stat* info);
  virtual int lstat(const char* path, struct stat* info);
  virtual ssize_t readlink(const char* path, char* buffer, std::size_t size);
  // realpath(3) into a buffer of its own; the caller frees it.
  virtual char* realpath(const char* path);
};

FileOps& system_file_ops();

}  // namespace halvane
