#pragma once
// Address scopes of scoped commands: patterns in which "*" stands for any run
// of characters, matched against the whole address as written.

#include <string>
#include <string_view>
#include <vector>

namespace halvane {

bool wildcard_match(std::string_view pattern, std::string_view text);

// True when `url` matches one of `patterns`. A pattern that names a host
// ("http://localhost:*") also requires the parsed address to have exactly that
// host and a port, so "http://localhost:@other.example/" does not pass.
bool scope_allows(const std::vector<std::string>& patterns, std::string_view url);

}  // namespace halvane
