/*
 * Turns a request path into one embedded interface file's bytes, content type and security policy.
 * serve_asset finds the file through find_asset's fallback chain and decompresses it with Brotli
 * to exactly its recorded size. It names the type by extension. For an HTML page, when directives
 * are configured, it swaps each nonce placeholder for a fresh random nonce and builds the matching
 * policy. The page text and the policy are made together, so each nonce written into the body is
 * also listed in the header.
 */
#include "shell/asset_server.h"

#include <brotli/decode.h>

#include <array>
#include <random>

namespace halvane {

namespace {

// Any character that is not a hex digit yields -1, and the decoder checks both digits before using
// either.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Table paths begin with "/", which substr(1) drops before comparing, so "index.html" matches
// "/index.html"; the scan is linear and the first match wins.
const EmbeddedFile* exact(const AssetTable& assets, std::string_view path) {
  for (const auto& file : assets.files) {
    if (std::string_view(file.path).substr(1) == path) return &file;
  }
  return nullptr;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The nonce is 24 characters drawn from 62 letters and digits, with a fresh random_device on each
// call.
std::string random_nonce() {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string nonce;
  for (int i = 0; i < 24; ++i) nonce += alphabet[device() % 62];
  return nonce;
}

// Replaces each occurrence of `placeholder` with its own nonce and answers the
// sources to add.
std::vector<std::string> fill_nonces(std::string& text, std::string_view placeholder) {
  std::vector<std::string> sources;
  // The search resumes after the inserted nonce, so each occurrence gets its own value; a page
  // with two script placeholders yields two 'nonce-…' sources.
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
    std::string nonce = random_nonce();
    text.replace(at, placeholder.size(), nonce);
    at += nonce.size();
    sources.push_back("'nonce-" + nonce + "'");
  }
  return sources;
}

}  // namespace

std::string percent_decode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // For example, "a%2Fb" becomes "a/b", while "%zz" and a trailing "%4" are copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

const EmbeddedFile* find_asset(const AssetTable& assets, std::string_view request_path) {
  std::string path = percent_decode_path(request_path);
  // "/docs/" becomes "docs", and the lookup then tries "docs", "docs.html", "docs/index.html" and
  // "index.html"; "/" becomes empty and goes straight to the start page.
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // The last candidate sends any unknown path to the start page, so nullptr comes back only when
  // the table has no index.html.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    if (const EmbeddedFile* file = exact(assets, candidate)) return file;
  }
  return nullptr;
}

std::string content_type_for(std::string_view path) {
  // Suffixes are matched case-sensitively, so "LOGO.PNG" is served as application/octet-stream.
  static const std::array<std::pair<std::string_view, std::string_view>, 17> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [extension, type] : types) {
    if (ends_with(path, extension)) return std::string(type);
  }
  return "application/octet-stream";
}

Outcome<Bytes> decompress_asset(const EmbeddedFile& file) {
  // The buffer is sized to the recorded size, and `decoded` returns the number of bytes written;
  // output shorter than the record is also a failure.
  Bytes out(file.size);
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(file.brotli_size, file.brotli, &decoded, out.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
    return fail(std::string("embedded file ") + file.path + " could not be decompressed");
  }
  return out;
}

std::string compose_content_security_policy(const AppConfig& config, std::string_view page, std::string& page_text) {
  // Hashes configured for every page come first, then those whose path equals `page`, which keeps
  // its leading "/".
  std::vector<std::string> script_sources = config.script_hashes;
  for (const auto& [path, hashes] : config.page_hashes) {
    if (path == page) script_sources.insert(script_sources.end(), hashes.begin(), hashes.end());
  }
  // Placeholders are filled whether or not a directive will list their nonces.
  std::vector<std::string> script_nonces = fill_nonces(page_text, kScriptNoncePlaceholder);
  std::vector<std::string> style_nonces = fill_nonces(page_text, kStyleNoncePlaceholder);

  std::string policy;
  for (const auto& [directive, configured] : config.csp) {
    std::vector<std::string> sources = configured;
    // Nonces and hashes are added only to a configured directive named script-src, and only when
    // its flag is set.
    if (directive == "script-src" && config.csp_modify_script_src) {
      sources.insert(sources.end(), script_nonces.begin(), script_nonces.end());
      sources.insert(sources.end(), script_sources.begin(), script_sources.end());
    }
    if (directive == "style-src" && config.csp_modify_style_src) {
      sources.insert(sources.end(), style_nonces.begin(), style_nonces.end());
    }
    // Directives are joined with "; " and sources with spaces, giving e.g. "default-src 'self';
    // script-src 'self' 'nonce-…'".
    if (!policy.empty()) policy += "; ";
    policy += directive;
    for (const auto& source : sources) policy += " " + source;
  }
  return policy;
}

Outcome<ServedAsset> serve_asset(const AppConfig& config, std::string_view request_path) {
  const EmbeddedFile* file = find_asset(config.assets, request_path);
  if (file == nullptr) return fail("the interface has no start page");
  HALVANE_TRY(body, decompress_asset(*file));
  ServedAsset served{file->path, content_type_for(file->path), {}, std::nullopt};
  // Only HTML under a configured policy is copied into text, because nonce replacement changes its
  // length; any other file moves its bytes unchanged and has no policy.
  if (ends_with(served.path, ".html") && !config.csp.empty()) {
    std::string text(body.begin(), body.end());
    served.content_security_policy = compose_content_security_policy(config, served.path, text);
    served.body.assign(text.begin(), text.end());
  } else {
    served.body = std::move(body);
  }
  return served;
}

}  // namespace halvane
