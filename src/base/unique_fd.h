#pragma once
// An open file descriptor, closed when it goes.

#include <utility>

#include "base/outcome.h"

namespace halvane {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor on: it is no longer closed here.
  int release() { return std::exchange(fd_, -1); }
  // Closes now; a failing close is ignored, as in the destructor.
  void reset();
  // Closes now and answers the system's text when close fails, for a file
  // whose last writes a failing close could have lost.
  Status close();

 private:
  int fd_ = -1;
};

}  // namespace halvane
