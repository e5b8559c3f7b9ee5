#pragma once
// The registry of open streamed recovery copies, by stream token. Start-up
// registers it as managed state before anything else; the streamed-copy
// commands find it there.

#include <cstddef>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/outcome.h"
#include "export/pending_export.h"

namespace halvane {

struct ExportStreams {
  // Bounds the temporary files held open by streams their senders abandoned.
  static constexpr std::size_t MAX_OPEN_STREAMS = 4;

  std::mutex mutex;
  // Set when a holder of `mutex` left by an exception: the map may be half
  // changed, so nothing uses it again in this process. Guarded by `mutex`.
  bool broken = false;
  std::map<std::string, PendingExport> streams;
};

// Holds ExportStreams::mutex. Taking it fails with "export lock unavailable"
// once the registry is broken; a holder that is unwound by an exception breaks it.
class ExportStreamsLock {
 public:
  static Outcome<ExportStreamsLock> acquire(ExportStreams& registry) {
    ExportStreamsLock lock(registry);
    if (registry.broken) return fail("export lock unavailable");
    return lock;
  }

  ExportStreamsLock(ExportStreamsLock&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)),
        lock_(std::move(other.lock_)),
        exceptions_at_entry_(other.exceptions_at_entry_) {}
  ExportStreamsLock& operator=(ExportStreamsLock&&) = delete;
  ExportStreamsLock(const ExportStreamsLock&) = delete;
  ExportStreamsLock& operator=(const ExportStreamsLock&) = delete;

  ~ExportStreamsLock() {
    if (registry_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
      registry_->broken = true;
    }
  }

  std::map<std::string, PendingExport>& streams() { return registry_->streams; }

 private:
  explicit ExportStreamsLock(ExportStreams& registry)
      : registry_(&registry), lock_(registry.mutex), exceptions_at_entry_(std::uncaught_exceptions()) {}

  ExportStreams* registry_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

}  // namespace halvane
