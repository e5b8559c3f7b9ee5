// Serving the embedded interface: path lookup with its fallbacks, content
// types, and the policy's hashes against the bytes actually served.
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>

#include "shell/asset_server.h"

namespace halvane {
namespace {

// A one-byte body serves every entry, because these tests look only at which path is served and
// never at the bytes.
const unsigned char kDummy[] = {0};
// These paths give each fallback something to land on: a page reached without its .html, a folder
// reached through its index.html, a file under /assets/, and a name that is found only after
// percent-decoding.
const EmbeddedFile kFiles[] = {
    {"/index.html", kDummy, 1, 1},    {"/about.html", kDummy, 1, 1}, {"/guide/index.html", kDummy, 1, 1},
    {"/assets/app.js", kDummy, 1, 1}, {"/a b.png", kDummy, 1, 1},
};
const AssetTable kTable{kFiles, {}};

// Each request is traced to the path served. For example, "/about" has no exact entry and gets
// "/about.html", while "/guide/" gets "/guide/index.html". Anything still unmatched, including a
// missing file under /assets/ and the malformed "/%zz", falls back to "/index.html", so this table
// never yields null.
TEST(FindAsset, LookupAndFallbacks) {
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/a%20b.png", "/a b.png"},
      {"/no/such/thing", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"/%zz", "/index.html"},
  };
  for (const auto& c : cases) {
    const EmbeddedFile* file = find_asset(kTable, c.request);
    // The request is streamed into the failure message, so a failing case names itself inside the
    // loop.
    ASSERT_NE(file, nullptr) << c.request;
    EXPECT_STREQ(file->path, c.served) << c.request;
  }
}

// Valid escapes are decoded, so %41 becomes 'A' and %2f becomes '/'. Escapes with non-hex digits
// ("%zz"), a truncated escape ("%4") and a lone "%" are kept as literal text rather than failing.
TEST(PercentDecode, KeepsMalformedEscapes) {
  EXPECT_EQ(percent_decode_path("%41%2f%zz%4"), "A/%zz%4");
  EXPECT_EQ(percent_decode_path("%"), "%");
}

// Text types carry "; charset=utf-8". A path with no known extension, such as "/blob", gets
// application/octet-stream.
TEST(ContentType, ByExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/assets/index-abc.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/assets/index.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("/icons.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/favicon.png"), "image/png");
  EXPECT_EQ(content_type_for("/blob"), "application/octet-stream");
}

// Builds the policy's source form "'sha256-<base64 of digest>'" from raw bytes, so it can be
// matched against the served page's policy text.
std::string sha256_source(const Bytes& bytes) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, bytes.data(), bytes.size());
  guint8 digest[32];
  // On input, length is the buffer's capacity; g_checksum_get_digest then stores the digest's real
  // length, which is what gets encoded.
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, length);
  std::string source = std::string("'sha256-") + base64 + "'";
  g_free(base64);
  return source;
}

// Uses the real embedded assets. Only the page carries a policy, and every served .js file must
// have its hash in that policy. Because the count of script_hashes equals the number of scripts,
// the policy holds no hash for a file that is not served.
TEST(EmbeddedInterface, PolicyHashesEqualTheServedScripts) {
  const AppConfig config = build_app_config(embedded_assets());
  auto page = serve_asset(config, "/");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->path, "/index.html");
  ASSERT_TRUE(page->content_security_policy.has_value());
  const std::string& policy = *page->content_security_policy;

  int scripts = 0;
  for (const auto& file : config.assets.files) {
    const std::string path = file.path;
    // The size guard matters: for a path shorter than three characters, substr(size - 3) would get
    // a wrapped-around position and throw.
    if (path.size() < 3 || path.substr(path.size() - 3) != ".js") continue;
    ++scripts;
    auto served = serve_asset(config, path);
    ASSERT_TRUE(served.ok());
    EXPECT_FALSE(served->content_security_policy.has_value()) << path;
    EXPECT_EQ(served->content_type, "text/javascript; charset=utf-8");
    EXPECT_NE(policy.find(sha256_source(served->body)), std::string::npos) << path;
  }
  // This guards against passing trivially when the loop found no script at all.
  EXPECT_GT(scripts, 0);
  EXPECT_EQ(static_cast<int>(config.script_hashes.size()), scripts);

  auto start = policy.find("script-src 'self'");
  ASSERT_NE(start, std::string::npos);
  for (const char* directive : {"base-uri 'none'", "default-src 'self' customprotocol: asset:", "font-src 'self'",
                                "form-action 'none'", "frame-src 'none'", "img-src 'self' asset: data: blob:",
                                "object-src 'none'", "script-src-attr 'none'", "style-src 'self' 'unsafe-inline'"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
  // With no trailing ';', eleven directives give exactly ten separators, so this also pins the
  // number of directives.
  EXPECT_EQ(std::count(policy.begin(), policy.end(), ';'), 10);
}

// The page is rewritten in place. Its script nonce is joined to script-src before the hashes
// shared by all pages, and then come only this page's own hashes, so the other page's hash stays
// out. The style nonce follows 'unsafe-inline'.
TEST(ContentSecurityPolicy, NoncesReplacePlaceholdersAndJoinTheirDirective) {
  AppConfig config = build_app_config(embedded_assets());
  config.script_hashes = {"'sha256-AAA='"};
  config.page_hashes = {{"/index.html", {"'sha256-BBB='"}}, {"/other.html", {"'sha256-CCC='"}}};
  std::string page = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) +
                     "\"></script><style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\"></style>";
  const std::string policy = compose_content_security_policy(config, "/index.html", page);
  EXPECT_EQ(page.find("{{"), std::string::npos);
  // Seven is the length of `nonce="`. The first such attribute belongs to the script tag, since
  // that tag comes first in the page.
  const auto nonce_at = page.find("nonce=\"") + 7;
  const std::string script_nonce = page.substr(nonce_at, page.find('"', nonce_at) - nonce_at);
  EXPECT_NE(policy.find("script-src 'self' 'nonce-" + script_nonce + "' 'sha256-AAA=' 'sha256-BBB='"),
            std::string::npos)
      << policy;
  EXPECT_EQ(policy.find("CCC"), std::string::npos);
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' 'nonce-"), std::string::npos);
}

}  // namespace
}  // namespace halvane
