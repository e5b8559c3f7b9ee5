#pragma once
// Checks a downloaded package against the minisign public key the build
// carries. Both the key and the signature travel as the Base64 text of their
// whole minisign file (comment lines included), as release tooling hands them out.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace halvane::updater {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  // "Ed": the file's bytes are signed; "ED": their BLAKE2b-512 digest is.
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

Outcome<MinisignKey> parse_public_key(std::string_view base64_file);
Outcome<MinisignSignature> parse_signature(std::string_view base64_file);

// Done when the signature names `key`: one that names another key can never
// verify, so it is refused before anything is downloaded.
Status check_key_id(const MinisignKey& key, const MinisignSignature& signature);

// Done only when the signature was made by `key` over the file's bytes and
// its trusted comment is the one signed with it.
Status verify_file(const MinisignKey& key, const MinisignSignature& signature, const std::filesystem::path& file);

}  // namespace halvane::updater
