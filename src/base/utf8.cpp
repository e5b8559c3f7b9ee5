/*
 * Walks bytes one UTF-8 sequence at a time: utf8_sequence_length checks one sequence and reports
 * where a bad one ends, for lossy_utf8 and invalid_utf8_offset to loop over.
 */
#include "base/utf8.h"

namespace halvane {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t at, std::size_t& stop) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Only the second byte has narrowed bounds; the leads below tighten them to rule out overlong
  // forms, surrogates and values past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Bytes 0x80 to 0xC1 and 0xF5 up never lead a sequence, so the invalid subpart is that byte
    // alone.
    stop = at + 1;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    std::size_t next = at + k;
    if (next >= s.size()) {
      stop = s.size();
      return 0;
    }
    unsigned char c = byte(next);
    bool fits = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!fits) {
      stop = next;
      return 0;
    }
  }
  return length;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t stop = 0;
    std::size_t length = utf8_sequence_length(bytes, i, stop);
    if (length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += kReplacement;
      // For E2 82 41, stop lands on 41, so one U+FFFD replaces E2 82 and 41 is then copied as A.
      i = stop;
    }
  }
  return out;
}

std::size_t invalid_utf8_offset(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t stop = 0;
    std::size_t length = utf8_sequence_length(bytes, i, stop);
    if (length == 0) return i;
    i += length;
  }
  return std::string_view::npos;
}

}  // namespace halvane
