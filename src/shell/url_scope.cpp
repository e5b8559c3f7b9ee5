#include "shell/url_scope.h"

#include <glib.h>

namespace halvane {

bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// "scheme://host:*" names a host that must also be the parsed one, with a port.
bool parsed_address_fits(std::string_view pattern, std::string_view url) {
  const auto scheme_end = pattern.find("://");
  if (scheme_end == std::string_view::npos) return true;
  const std::string_view authority = pattern.substr(scheme_end + 3);
  const auto colon = authority.find(':');
  if (colon == std::string_view::npos || authority.substr(colon) != ":*") return true;
  const std::string host(authority.substr(0, colon));
  if (host.find('*') != std::string::npos) return true;

  const std::string text(url);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* parsed_host = g_uri_get_host(parsed);
  const bool fits = parsed_host != nullptr && host == parsed_host && g_uri_get_port(parsed) > 0 &&
                    g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return fits;
}

// Text a person could not see or that a handler could read as a break.
bool plain_text(std::string_view text) {
  if (!g_utf8_validate_len(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  for (const char* at = text.data(); at < text.data() + text.size(); at = g_utf8_next_char(at)) {
    const gunichar c = g_utf8_get_char(at);
    if (g_unichar_iscntrl(c) || g_unichar_isspace(c) || g_unichar_type(c) == G_UNICODE_FORMAT) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> normalised_address(std::string_view url) {
  if (!plain_text(url)) return std::nullopt;
  const std::string text(url);
  // Escapes stay as written and characters beyond ASCII are escaped, so
  // what is opened is plain ASCII; the host comes back unescaped.
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return std::nullopt;
  const char* host = g_uri_get_host(parsed);
  std::optional<std::string> address;
  if (host == nullptr || plain_text(host)) {
    gchar* written = g_uri_to_string(parsed);
    address = written;
    g_free(written);
  }
  g_uri_unref(parsed);
  return address;
}

bool scope_allows(const std::vector<std::string>& patterns, std::string_view address) {
  for (const auto& pattern : patterns) {
    if (wildcard_match(pattern, address) && parsed_address_fits(pattern, address)) return true;
  }
  return false;
}

}  // namespace halvane
