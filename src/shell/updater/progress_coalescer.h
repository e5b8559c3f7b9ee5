#pragma once
// A fast download reads a chunk every few microseconds; an event for each
// would flood the main loop and the page (a 1 GB package froze the window for
// seconds). Chunks are gathered and handed on at most once per interval,
// each report carrying the bytes of every chunk since the one before, so the
// counts add up to the same total.

#include <chrono>
#include <cstdint>
#include <functional>

namespace halvane::updater {

class ProgressCoalescer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{250};

  ProgressCoalescer(std::function<void(std::uint64_t bytes)> report, std::chrono::milliseconds interval = kInterval)
      : report_(std::move(report)), interval_(interval) {}

  // The first chunk is reported at once, so the page sees the download move.
  void add(std::uint64_t bytes, Clock::time_point now = Clock::now());
  // Hands on what is gathered (before "Finished").
  void flush();

 private:
  std::function<void(std::uint64_t)> report_;
  std::chrono::milliseconds interval_;
  std::uint64_t pending_ = 0;
  bool reported_ = false;
  Clock::time_point last_{};
};

}  // namespace halvane::updater
