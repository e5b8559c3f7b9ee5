/*
 * Names recovery copies. A tag made of the wall-clock time in nanoseconds and a process-wide
 * counter is joined to the requested name's stem, giving a final .json path and a hidden .partial
 * path in the recovery folder. prepare_recovery_dir creates that folder and must run before files
 * are made in it.
 */
#include "export/recovery_names.h"

#include <time.h>

#include "base/os_error.h"
#include "base/utf8.h"
#include "export/export_paths.h"
#include "export/export_text.h"
#include "export/file_io.h"

namespace halvane {

std::atomic<std::uint64_t> RECOVERY_SEQUENCE{0};

std::uint64_t take_recovery_number() { return RECOVERY_SEQUENCE.fetch_add(1); }

Outcome<std::string> epoch_nanos_text() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return last_os_failure();
  if (now.tv_sec < 0) return fail("the system clock is set before the Unix epoch (1970-01-01)");
  // Computed in 128 bits, because tv_sec times one billion passes 64 bits for a large enough clock
  // value.
  unsigned __int128 nanos =
      static_cast<unsigned __int128>(now.tv_sec) * 1'000'000'000u + static_cast<unsigned __int128>(now.tv_nsec);
  if (nanos == 0) return std::string("0");
  std::string digits;
  // Digits are built from the right, one division by 10 each, since to_string takes no 128-bit
  // value.
  while (nanos > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(nanos % 10)));
    nanos /= 10;
  }
  return digits;
}

std::filesystem::path recovery_dir(const AppHandle& app) { return app.data_dir() / "recovery-exports"; }

Status prepare_recovery_dir(FileOps& ops, const std::filesystem::path& dir) {
  HALVANE_CHECK(create_directories(ops, dir));
  // Only this user may read the copies, whatever the mask made of the folder.
  if (ops.chmod(dir.c_str(), 0700) != 0) return last_os_failure();
  return done();
}

RecoveryPaths recovery_paths(const std::filesystem::path& dir, std::string_view name, std::string_view tag) {
  const std::string base = file_stem(name) + "-" + std::string(tag);
  // The leading "." keeps the temporary a dotfile, next to the final name in the same folder.
  return RecoveryPaths{dir / (base + ".json"), dir / ("." + base + ".partial")};
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace halvane
