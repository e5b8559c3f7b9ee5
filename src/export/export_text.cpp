/*
 * Holds the byte-level text helpers of the export commands: a UTF-8 check through GLib, a filter
 * for header values, percent decoding that ends in a lossy UTF-8 read, hex output and a strict
 * decimal reader. Each works on its input alone and keeps no state.
 */
#include "export/export_text.h"

#include <glib.h>

#include "base/utf8.h"

namespace halvane {

namespace {

// Answers -1 for any character that is not a hex digit, which escape_byte reads as "not an
// escape".
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two bytes after a "%", read as an unsigned 8-bit number in base 16 the
// way the standard number reader does it: one or two digits, the first
// optionally replaced by "+".
std::optional<std::uint8_t> escape_byte(char first, char second) {
  const int low = hex_digit(second);
  if (low < 0) return std::nullopt;
  // A "+" in the first place stands for a missing high digit, so "+A" reads as 0x0A rather than
  // failing.
  if (first == '+') return static_cast<std::uint8_t>(low);
  const int high = hex_digit(first);
  if (high < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return g_utf8_validate_len(bytes.data(), bytes.size(), nullptr); }

std::optional<std::string> header_text(const Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab is the only control byte let through; 127 and every non-ASCII byte refuse the whole
    // value.
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  return value;
}

std::string percent_decode(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t at = 0; at < value.size(); ++at) {
    // Both escape bytes must lie inside the value: "a%4" stays "a%4", while "%41" becomes "A".
    if (value[at] == '%' && at + 2 < value.size()) {
      if (auto byte = escape_byte(value[at + 1], value[at + 2])) {
        bytes.push_back(static_cast<char>(*byte));
        // Skips the two digits; the loop's own ++at then moves past them.
        at += 2;
        continue;
      }
    }
    bytes.push_back(value[at]);
  }
  return lossy_utf8(bytes);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    // High nibble first, so 0xA5 gives "a5".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // A lone "+" is empty once its prefix is removed, and is refused on the next line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit would pass UINT64_MAX exactly when value exceeds (UINT64_MAX - digit) /
    // 10. So 18446744073709551615 reads, but 18446744073709551616 fails at its last digit.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace halvane
