/*
 * Whole-file helpers in binary mode, so bytes pass through unchanged; a failed open is not
 * reported.
 */
#pragma once
// Whole-file reads and writes for test fixtures.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace halvane::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace halvane::testing
