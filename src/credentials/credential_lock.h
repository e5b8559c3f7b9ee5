#pragma once
// The one process-wide lock of the credential commands. It guards no data of
// its own: it serialises the read-modify-write of the record and of the legacy
// file, each command's whole sequence under it.
//
// It can be poisoned: when a failure escapes the work done under it (an
// exception, not an ordinary error return), the record and the legacy file may
// be half-way through a change, so every later command of the process is
// refused rather than built on that state.

#include <mutex>

#include "base/outcome.h"

namespace halvane::credentials {

inline constexpr const char* kLockFailed = "Credential store lock failed";

class CredentialLock {
 public:
  // Runs `work` (returning Outcome<T>) while holding the lock. A poisoned lock
  // runs nothing. An exception leaving `work` poisons the lock and is answered
  // with the same text; it never travels further.
  template <class Work>
  auto run(Work&& work) -> decltype(work()) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (poisoned_) return fail(kLockFailed);
    try {
      return work();
    } catch (...) {
      poisoned_ = true;
      return fail(kLockFailed);
    }
  }

  bool poisoned() {
    std::lock_guard<std::mutex> hold(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

// The lock every credential command takes.
extern CredentialLock CREDENTIAL_LOCK;

}  // namespace halvane::credentials
