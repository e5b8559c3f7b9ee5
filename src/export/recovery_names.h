#pragma once
// Where recovery copies live and how they are named. Names never collide: each
// carries the save's time in nanoseconds and a number from RECOVERY_SEQUENCE.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "commands/host_context.h"
#include "export/file_ops.h"

namespace halvane {

// Process-wide, 0 at start, never stored. Single-shot saves, streamed starts
// and copies all draw from it.
extern std::atomic<std::uint64_t> RECOVERY_SEQUENCE;

// The value before an atomic increment: the first number of a run is 0.
std::uint64_t take_recovery_number();

// Whole nanoseconds since the Unix epoch, in decimal; fails for a clock set
// before the epoch.
Outcome<std::string> epoch_nanos_text();

// "recovery-exports" in the application data directory; not created here.
std::filesystem::path recovery_dir(const AppHandle& app);

// Creates the recovery directory with its parents, then sets it to exactly
// 0700, also when it was already there.
Status prepare_recovery_dir(FileOps& ops, const std::filesystem::path& dir);

// A copy's final and temporary paths for a requested name and a tag (the time
// stamp and number joined by "-"): "<stem>-<tag>.json" and ".<stem>-<tag>.partial".
struct RecoveryPaths {
  std::filesystem::path final_path;
  std::filesystem::path temp_path;
};
RecoveryPaths recovery_paths(const std::filesystem::path& dir, std::string_view name, std::string_view tag);

// The path as the interface receives it: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace halvane
