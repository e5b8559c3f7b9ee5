/*
 * Adds up downloaded byte counts and reports them at most once per interval, the first report at
 * once; flush hands on any remainder.
 */
#include "shell/updater/progress_coalescer.h"

namespace halvane::updater {

void ProgressCoalescer::add(std::uint64_t bytes, Clock::time_point now) {
  pending_ += bytes;
  if (reported_ && now - last_ < interval_) return;
  reported_ = true;
  last_ = now;
  flush();
}

void ProgressCoalescer::flush() {
  if (pending_ == 0) return;
  const std::uint64_t bytes = pending_;
  pending_ = 0;
  if (report_) report_(bytes);
}

}  // namespace halvane::updater
