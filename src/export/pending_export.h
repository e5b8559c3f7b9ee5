#pragma once
// One streamed recovery copy that has begun and not yet finished.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "export/digest.h"
#include "export/file_ops.h"

namespace halvane {

struct PendingExport {
  // ".<stem>-<token>.partial" in the recovery directory.
  std::filesystem::path temp_path;
  // "<stem>-<token>.json" in the recovery directory: the name the copy gets.
  std::filesystem::path final_path;
  // The temporary, open for writing. Dropping the stream closes it but leaves
  // its name: only finish and abort remove it.
  UniqueFd file;
  // Over every accepted chunk, in order.
  Sha256 stream_hasher;
  // The index the next new chunk must carry.
  std::uint64_t next_index = 0;
  // `hex` of the SHA-256 of the last accepted chunk; absent before the first.
  std::optional<std::string> last_chunk_hash;
};

}  // namespace halvane
