#pragma once
// SHA-256, and the digest of a file as it is on disk. Every chunk of a streamed
// copy is hashed twice and the file once more at finish, so hashing is most of
// a streamed save's work: the x86 SHA extensions are used where the processor
// has them, a portable implementation everywhere else.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/outcome.h"
#include "export/file_ops.h"

namespace halvane {

// Read-back and hashing go through the file in blocks of this size.
inline constexpr std::size_t FILE_BLOCK_BYTES = 65536;

// A running SHA-256: fed in order, finished once.
class Sha256 {
 public:
  enum class Engine { best, portable };
  explicit Sha256(Engine engine = Engine::best);

  void update(std::span<const std::uint8_t> bytes);
  // `hex` of the digest. The hasher is spent afterwards.
  std::string finish_hex();

  // Whether Engine::best uses the processor's SHA instructions here.
  static bool hardware_available();

 private:
  using Blocks = void (*)(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

  Blocks blocks_;
  std::uint32_t state_[8];
  std::uint8_t pending_[64];
  std::size_t pending_size_ = 0;
  std::uint64_t total_bytes_ = 0;
};

std::string sha256_hex(std::span<const std::uint8_t> bytes);

// `hex` of the SHA-256 of the whole file, read in blocks until a read returns
// nothing; or the system's text for a failure to open or read it.
Outcome<std::string> file_hash(FileOps& ops, const std::filesystem::path& path);

}  // namespace halvane
