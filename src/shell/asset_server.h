#pragma once
// Serves the embedded interface files: path lookup with its fallbacks, the
// content type by extension, Brotli decompression and the page's content
// security policy. Knows nothing of the web view, so it is tested directly.

#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "commands/command_request.h"
#include "config/app_config.h"

namespace halvane {

// Percent-decodes `text`; a "%" not followed by two hex digits stays as it is.
std::string percent_decode_path(std::string_view text);

// The embedded file a request path resolves to: the decoded path without one
// trailing "/" and the leading "/", then that path + ".html", + "/index.html",
// and finally "index.html" itself.
const EmbeddedFile* find_asset(const AssetTable& assets, std::string_view request_path);

std::string content_type_for(std::string_view path);

Outcome<Bytes> decompress_asset(const EmbeddedFile& file);

// The policy for serving `page` (a path from the root with a leading "/"): the
// configured directives, with every script and style nonce placeholder of
// `page_text` replaced by a fresh nonce (added to the directive) and the
// configured hashes for every page and this page.
std::string compose_content_security_policy(const AppConfig& config, std::string_view page, std::string& page_text);

// The placeholders a page may carry to receive a per-response nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "{{HALVANE_SCRIPT_NONCE}}";
inline constexpr std::string_view kStyleNoncePlaceholder = "{{HALVANE_STYLE_NONCE}}";

struct ServedAsset {
  std::string path;  // the embedded file's path
  std::string content_type;
  Bytes body;
  std::optional<std::string> content_security_policy;
};

// The answer for a request path; fails only when a file cannot be decompressed.
Outcome<ServedAsset> serve_asset(const AppConfig& config, std::string_view request_path);

}  // namespace halvane
