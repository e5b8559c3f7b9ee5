/*
 * Closes the owned descriptor: reset ignores a failing close, while close answers the system's
 * failure text.
 */
#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace halvane {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status UniqueFd::close() {
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return last_os_failure();
  return done();
}

}  // namespace halvane
