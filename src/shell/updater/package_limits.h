#pragma once
// How large a package update may be: well above any release (a few tens of
// MiB), low enough that a download host sending without end cannot fill the
// memory of a memory-backed temporary folder, nor root's copy of it.

#include <cstdint>

namespace halvane::updater {

inline constexpr std::uint64_t kPackageBytesAtMost = std::uint64_t{1} << 30;  // 1 GiB
inline constexpr const char* kPackageBytesAtMostText = "1 GiB";

}  // namespace halvane::updater
