#pragma once
// Address scopes of scoped commands: patterns in which "*" stands for any run
// of characters, matched against the whole address.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane {

bool wildcard_match(std::string_view pattern, std::string_view text);

// The address as it is matched and opened: parsed and written out again
// (scheme in lower case, "." and ".." resolved, characters beyond ASCII
// escaped, escapes kept as written), so the scope judges exactly what the
// desktop will be given.
// Nothing for text that is not UTF-8, holds a control character, a blank or
// an invisible formatting character anywhere (its host included, once
// unescaped), or does not parse as an address.
std::optional<std::string> normalised_address(std::string_view url);

// True when `address` (a normalised address) matches one of `patterns`. A
// pattern that names a host ("http://localhost:*") also requires the parsed
// address to have exactly that host and a port, so
// "http://localhost:@other.example/" does not pass.
bool scope_allows(const std::vector<std::string>& patterns, std::string_view address);

}  // namespace halvane
