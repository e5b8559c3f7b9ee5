#pragma once
// Text rules shared by the export commands: the UTF-8 check, header values, the
// percent decoding of names and paths that arrive in headers, and hex.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/command_request.h"

namespace halvane {

// Well-formed UTF-8 without a NUL byte (GLib's check): no overlong forms,
// surrogates or code points past U+10FFFF. The one caller has refused NUL
// bytes already; base/utf8.h has the checks that let them through.
bool is_valid_utf8(std::string_view bytes);

// The header's value when every byte is visible ASCII (32 to 126) or a tab;
// nullopt when it is missing or holds any other byte. An empty value is present.
std::optional<std::string> header_text(const Headers& headers, std::string_view name);

// Decodes %XX escapes byte by byte and reads the result as UTF-8 (invalid
// sequences become U+FFFD). Never fails: an escape that does not read stays as
// it is. The two bytes after "%" read as the number reader reads an unsigned
// 8-bit number in base 16, so "%+A" is the byte 0x0A.
std::string percent_decode(std::string_view value);

// Lower-case hexadecimal, two digits per byte, in byte order.
std::string hex(std::span<const std::uint8_t> bytes);

// An unsigned 64-bit decimal number: ASCII digits with an optional leading "+";
// no other sign, blank or separator, and nothing past 2^64 - 1.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace halvane
