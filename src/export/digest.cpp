#include "export/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "export/export_text.h"
#include "export/file_io.h"

namespace halvane {

namespace {

// Fetched once rather than at every initialisation, as EVP_sha256() would.
// Kept for the life of the process.
const EVP_MD* sha256() {
  static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (digest == nullptr) throw std::runtime_error("SHA-256 is not available from libcrypto");
  return digest;
}

// libcrypto fails only when it cannot allocate or load its implementation;
// an exception, which the export commands turn into their failure text.
void check(int result) {
  if (result != 1) throw std::runtime_error("SHA-256 failed in libcrypto");
}

}  // namespace

void Sha256::ContextFree::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_) throw std::bad_alloc();
  check(EVP_DigestInit_ex(context_.get(), sha256(), nullptr));
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  check(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()));
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  check(EVP_DigestFinal_ex(context_.get(), digest, &size));
  return hex(std::span<const std::uint8_t>(digest, size));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), digest, &size, sha256(), nullptr));
  return hex(std::span<const std::uint8_t>(digest, size));
}

Outcome<std::string> file_hash(FileOps& ops, const std::filesystem::path& path) {
  UniqueFd file(ops.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!file) return last_os_failure();
  Sha256 hasher;
  HALVANE_CHECK(read_blocks(ops, file.get(), [&](std::span<const std::uint8_t> block) {
    hasher.update(block);
    return done();
  }));
  return hasher.finish_hex();
}

}  // namespace halvane
