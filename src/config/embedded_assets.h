#pragma once
// The interface files compiled into the executable (see scripts/embed-web.mjs).

#include <cstddef>
#include <span>

namespace halvane {

struct EmbeddedFile {
  const char* path;             // from the build output's root, with a leading "/"
  const unsigned char* brotli;  // the file's bytes, Brotli-compressed
  std::size_t brotli_size;
  std::size_t size;  // size once decompressed
};

struct AssetTable {
  std::span<const EmbeddedFile> files;
  // "'sha256-<base64>'" for every embedded script, computed at build time.
  std::span<const char* const> script_hashes;
};

// The table generated from the interface build of this executable.
AssetTable embedded_assets();

}  // namespace halvane
