#pragma once
// UTF-8 as the host reads it from files, columns and headers: the length of one
// well-formed sequence, the offset of the first byte that is not UTF-8, and the
// lossy repair that the interface sees in place of bytes that are not text.
//
// Validation alone, where a NUL byte can be refused too, is GLib's
// g_utf8_validate_len in the modules that link GLib. The repair here is our
// own: GLib's g_utf8_make_valid puts one U+FFFD per invalid byte, where these
// answers put one per maximal invalid subpart, as lossy decoders do.

#include <cstddef>
#include <string>
#include <string_view>

namespace halvane {

// Length of the well-formed sequence starting at `at` (1 for ASCII, NUL
// included), or 0 with `stop` set to the first byte that does not belong to
// it. No overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view s, std::size_t at, std::size_t& stop);

// Every byte sequence that is not valid UTF-8 becomes U+FFFD (one per maximal
// invalid subpart).
std::string lossy_utf8(std::string_view bytes);

// The offset of the first byte that starts an invalid sequence, or npos.
std::size_t invalid_utf8_offset(std::string_view bytes);

}  // namespace halvane
