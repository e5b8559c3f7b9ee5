#pragma once
// SHA-256, and the digest of a file as it is on disk. Every chunk of a streamed
// copy is hashed twice and the file once more at finish, so hashing is most of
// a streamed save's work: it is OpenSSL's libcrypto, which uses the
// processor's SHA instructions where there are any.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/outcome.h"
#include "export/file_ops.h"

// libcrypto's EVP_MD_CTX, kept out of this header so the module's users need
// none of OpenSSL's.
struct evp_md_ctx_st;

namespace halvane {

// Read-back and hashing go through the file in blocks of this size.
inline constexpr std::size_t FILE_BLOCK_BYTES = 65536;

// A running SHA-256: fed in order, finished once.
class Sha256 {
 public:
  Sha256();

  void update(std::span<const std::uint8_t> bytes);
  // `hex` of the digest. The hasher is spent afterwards.
  std::string finish_hex();

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
};

std::string sha256_hex(std::span<const std::uint8_t> bytes);

// `hex` of the SHA-256 of the whole file, read in blocks until a read returns
// nothing; or the system's text for a failure to open or read it.
Outcome<std::string> file_hash(FileOps& ops, const std::filesystem::path& path);

}  // namespace halvane
