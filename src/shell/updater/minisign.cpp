/*
 * Parses minisign public keys and signatures handed over as Base64 of their whole file, and
 * verifies a file on disk against them with libsodium. Both parsers Base64-decode the outer text,
 * split it into lines and decode the second line: its first two bytes name the algorithm, the next
 * eight the key id, the rest the key or signature. verify_file checks the key id, then the Ed25519
 * signature over either the file's BLAKE2b-512 digest ("ED") or its raw bytes streamed through
 * SHA-512 ("Ed"). Last it checks the global signature over signature plus trusted comment. Files
 * are read in 64 KiB pieces.
 */
#include "shell/updater/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace halvane::updater {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kReadChunk = 1 << 16;

Outcome<std::string> decode_base64(std::string_view text, std::string_view what) {
  // A buffer as long as the text always suffices, since Base64 decodes to fewer bytes than it has
  // characters.
  std::string bytes(text.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Line breaks inside the Base64 are skipped; the end check rejects text with stray characters
  // after valid Base64 instead of decoding only its prefix.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), "\r\n",
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail(std::string(what) + " is not valid Base64");
  }
  bytes.resize(length);
  return bytes;
}

// The file's lines without their line ends; a last line may lack one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Dropping a trailing carriage return makes CRLF files split the same as LF files.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool sodium_ready() {
  // The static local runs sodium_init on the first call only and shares its result with every
  // later call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Feeds the file's bytes to `update` in pieces, so no file is ever held whole.
Status read_in_pieces(const std::filesystem::path& file,
                      const std::function<void(const unsigned char*, std::size_t)>& update) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(file.string() + ": " + os_error_text(errno));
  unsigned char buffer[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file.string() + ": " + os_error_text(errno));
    }
    if (n == 0) return done();
    update(buffer, static_cast<std::size_t>(n));
  }
}

// Ed25519 over the file's own bytes (a legacy signature), read in pieces:
// (R, S) holds for the key A when R = [S]B - [k]A with k = SHA-512(R ‖ A ‖
// file) mod L, S below L, and R and A points of the main subgroup, as
// crypto_sign_verify_detached would find over the whole file in memory.
Outcome<bool> ed25519_holds_over(const std::filesystem::path& file, const std::array<std::uint8_t, 64>& signature,
                                 const std::array<std::uint8_t, 32>& key) {
  const unsigned char* r = signature.data();
  const unsigned char* s = signature.data() + 32;
  unsigned char wide[64] = {};
  // S is widened to 64 bytes with zero high bytes so scalar_reduce yields S mod L; S equals that
  // only when it is already below L.
  std::memcpy(wide, s, 32);
  unsigned char reduced[crypto_core_ed25519_SCALARBYTES];
  crypto_core_ed25519_scalar_reduce(reduced, wide);
  // These failures mean a mismatch (false), not an error; only a read failure of the file becomes
  // an error.
  if (sodium_memcmp(reduced, s, 32) != 0 || crypto_core_ed25519_is_valid_point(r) != 1 ||
      crypto_core_ed25519_is_valid_point(key.data()) != 1) {
    return false;
  }
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r, 32);
  crypto_hash_sha512_update(&state, key.data(), key.size());
  HALVANE_CHECK(read_in_pieces(file, [&state](const unsigned char* bytes, std::size_t n) {
    crypto_hash_sha512_update(&state, bytes, static_cast<unsigned long long>(n));
  }));
  unsigned char digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_final(&state, digest);
  unsigned char k[crypto_core_ed25519_SCALARBYTES];
  crypto_core_ed25519_scalar_reduce(k, digest);
  unsigned char sb[crypto_core_ed25519_BYTES], ka[crypto_core_ed25519_BYTES], expected[crypto_core_ed25519_BYTES];
  if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0 || crypto_scalarmult_ed25519_noclamp(ka, k, key.data()) != 0 ||
      crypto_core_ed25519_sub(expected, sb, ka) != 0) {
    return false;
  }
  return sodium_memcmp(expected, r, 32) == 0;
}

// Unkeyed BLAKE2b with 64-byte output: the digest a prehashed "ED" signature covers.
Outcome<std::array<unsigned char, crypto_generichash_BYTES_MAX>> blake2b_of(const std::filesystem::path& file) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  HALVANE_CHECK(read_in_pieces(file, [&state](const unsigned char* bytes, std::size_t n) {
    crypto_generichash_update(&state, bytes, static_cast<unsigned long long>(n));
  }));
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

}  // namespace

Outcome<MinisignKey> parse_public_key(std::string_view base64_file) {
  HALVANE_TRY(text, decode_base64(base64_file, "the updater's public key"));
  const auto lines = lines_of(text);
  // The key file's first line is a comment; only the second carries the key.
  if (lines.size() < 2) return fail("the updater's public key is not a minisign public-key file");
  HALVANE_TRY(bytes, decode_base64(lines[1], "the updater's public key line"));
  // 42 bytes: two algorithm bytes, an 8-byte key id and a 32-byte Ed25519 public key.
  if (bytes.size() != 42 || bytes.compare(0, 2, "Ed") != 0) {
    return fail("the updater's public key is not a minisign Ed25519 key");
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), bytes.data() + 2, 8);
  std::memcpy(key.public_key.data(), bytes.data() + 10, 32);
  return key;
}

Outcome<MinisignSignature> parse_signature(std::string_view base64_file) {
  HALVANE_TRY(text, decode_base64(base64_file, "the update's signature"));
  const auto lines = lines_of(text);
  // The lines are an untrusted comment, the signature line, the trusted comment and the global
  // signature, in that order.
  if (lines.size() < 4 || lines[2].rfind(kTrustedPrefix, 0) != 0) {
    return fail("the update's signature is not a minisign signature file");
  }
  HALVANE_TRY(bytes, decode_base64(lines[1], "the update's signature line"));
  // 74 bytes: two algorithm bytes, an 8-byte key id and a 64-byte signature.
  if (bytes.size() != 74) return fail("the update's signature line has the wrong length");
  MinisignSignature signature;
  if (bytes.compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else if (bytes.compare(0, 2, "Ed") != 0) {
    return fail("the update's signature uses an unknown algorithm");
  }
  std::memcpy(signature.key_id.data(), bytes.data() + 2, 8);
  std::memcpy(signature.signature.data(), bytes.data() + 10, 64);
  // Kept without its prefix, because the global signature covers only the comment text.
  signature.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  HALVANE_TRY(global, decode_base64(lines[3], "the update's global signature"));
  if (global.size() != 64) return fail("the update's global signature has the wrong length");
  std::memcpy(signature.global_signature.data(), global.data(), 64);
  return signature;
}

Status check_key_id(const MinisignKey& key, const MinisignSignature& signature) {
  if (signature.key_id != key.key_id) return fail("the update was signed with another key; it was not installed");
  return done();
}

Status verify_file(const MinisignKey& key, const MinisignSignature& signature, const std::filesystem::path& file) {
  if (!sodium_ready()) return fail("the signature check could not start (libsodium failed to initialise)");
  HALVANE_CHECK(check_key_id(key, signature));
  // Starts as failure so only an explicit 0 from either branch counts as verified.
  int verified = -1;
  if (signature.prehashed) {
    HALVANE_TRY(digest, blake2b_of(file));
    verified =
        crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.public_key.data());
  } else {
    HALVANE_TRY(holds, ed25519_holds_over(file, signature.signature, key.public_key));
    verified = holds ? 0 : -1;
  }
  if (verified != 0) return fail("the update's signature does not match the downloaded file; it was not installed");
  // The global signature covers the 64 signature bytes followed by the trusted comment, so neither
  // can be swapped without the other.
  std::vector<unsigned char> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.public_key.data()) != 0) {
    return fail("the update's trusted comment does not match its signature; it was not installed");
  }
  return done();
}

}  // namespace halvane::updater
