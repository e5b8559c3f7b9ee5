/*
 * Builds the fixed application configuration and validates its version, window label and addresses
 * as it goes, so a bad built-in value throws std::invalid_argument at start-up.
 * SemanticVersion::parse splits the text on exactly two dots and hands each part to parse_number.
 * package_kind reads the kind that the packaging step wrote after the marker. build_app_config
 * fills the windows, content security policy, plug-in settings, asset hashes, default icon and
 * capabilities in one pass.
 */
#include "config/app_config.h"

#include <charconv>
#include <cstring>
#include <regex>
#include <stdexcept>

#include "config/build_settings.h"
#include "config/default_icon.h"

namespace halvane {

namespace {

std::uint64_t parse_number(std::string_view part, const std::string& whole) {
  std::uint64_t value = 0;
  // Rejects empty parts and leading zeros: "1.02.3" throws, while a lone "0" passes.
  if (part.empty() || (part.size() > 1 && part[0] == '0')) {
    throw std::invalid_argument("invalid version: " + whole);
  }
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars fails on a sign, letters or a value above 2^64-1, and a trailing non-digit such as
  // "3a" leaves end short of the part's end.
  if (ec != std::errc() || end != part.data() + part.size()) {
    throw std::invalid_argument("invalid version: " + whole);
  }
  return value;
}

void require_url(const std::string& text) {
  // A scheme of http or https, a host of letters, digits, dots and hyphens, an optional port of
  // one to five digits, then any path without white space.
  static const std::regex url(R"(^https?://[A-Za-z0-9.-]+(:[0-9]{1,5})?(/[^\s]*)?$)");
  if (!std::regex_match(text, url)) throw std::invalid_argument("invalid address: " + text);
}

void require_label(const std::string& label) {
  static const std::regex pattern(R"(^[A-Za-z0-9\-/:_]+$)");
  if (!std::regex_match(label, pattern)) throw std::invalid_argument("invalid window label: " + label);
}

// Patched by the packaging step: the marker text, then the kind, NUL-padded.
// volatile keeps the compiler from folding the bytes it would otherwise see.
// Only the marker holds the text, so the packaging step finds exactly one.
volatile const char kPackageKindMarker[64] = "HALVANE-PACKAGE-KIND:";
constexpr std::size_t kKindPrefixLength = sizeof("HALVANE-PACKAGE-KIND:") - 1;

}  // namespace

SemanticVersion SemanticVersion::parse(const std::string& text) {
  const auto first = text.find('.');
  const auto second = first == std::string::npos ? first : text.find('.', first + 1);
  if (second == std::string::npos || text.find('.', second + 1) != std::string::npos) {
    throw std::invalid_argument("invalid version: " + text);
  }
  std::string_view view(text);
  return SemanticVersion{parse_number(view.substr(0, first), text),
                         parse_number(view.substr(first + 1, second - first - 1), text),
                         parse_number(view.substr(second + 1), text)};
}

std::string package_kind() {
  // Copies the volatile bytes one at a time into an ordinary buffer, then forces the last byte to
  // NUL so the string read below ends inside the buffer even when all 64 bytes were patched.
  char bytes[sizeof(kPackageKindMarker)];
  for (std::size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = kPackageKindMarker[i];
  bytes[sizeof(bytes) - 1] = '\0';
  // The text after the prefix. Any kind other than the three known ones, an unpatched marker
  // included, yields empty.
  std::string kind(bytes + kKindPrefixLength);
  if (kind == "deb" || kind == "rpm" || kind == "appimage") return kind;
  return "";
}

const nlohmann::json& AppConfig::plugin_settings(const std::string& name) const {
  // A missing plug-in gets a shared empty object, so the returned reference stays valid.
  static const nlohmann::json none = nlohmann::json::object();
  auto it = plugins.find(name);
  return it == plugins.end() ? none : *it;
}

AppConfig build_app_config(const AssetTable& assets) {
  AppConfig config;
  config.product_name = "Halvane";
  config.version_text = build::kVersion;
  config.version = SemanticVersion::parse(config.version_text);
  config.identifier = "com.halvane.desktop";
  config.package = PackageInfo{
      .product_name = config.product_name,
      .version = config.version_text,
      .package_name = "halvane-desktop",
      .description = "Halvane for the desktop",
      .authors = "",
      .icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                     "icons/icon.ico"},
  };

  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = config.product_name;
  main.width = 1280;
  main.height = 800;
  main.min_width = 900;
  main.min_height = 600;
  require_label(main.label);
  config.windows.push_back(main);

  config.service_origin = build::kServiceOrigin;
  require_url(config.service_origin);
  // The command channel in its two forms, then the service over https/wss
  // (http/ws on loopback in a test build).
  config.csp = {
      {"base-uri", {"'none'"}},
      {"connect-src", {"ipc:", "http://ipc.localhost", config.service_origin, build::kServiceSocketOrigin}},
      {"default-src", {"'self'", "customprotocol:", "asset:"}},
      {"font-src", {"'self'"}},
      {"form-action", {"'none'"}},
      {"frame-src", {"'none'"}},
      {"img-src", {"'self'", "asset:", "data:", "blob:"}},
      {"object-src", {"'none'"}},
      {"script-src", {"'self'"}},
      {"script-src-attr", {"'none'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
  };

  // The whole manifest address is checked after the download host is joined, so a malformed host
  // throws here.
  const std::string manifest = std::string(build::kDownloadHost) + "/desktop/latest.json";
  require_url(manifest);
  config.plugins["deep-link"] = {{"desktop", {{"schemes", {"halvane"}}}}};
  config.plugins["updater"] = {{"endpoints", {manifest}}, {"pubkey", build::kUpdaterPubkey}};

  config.assets = assets;
  for (const char* hash : assets.script_hashes) config.script_hashes.emplace_back(hash);
  config.page_hashes = {{"/index.html", {}}};

  // The build fails unless the embedded icon is exactly 32 x 32 x 4 = 4096 bytes, the count memcpy
  // copies.
  static_assert(sizeof(kDefaultIcon) == AppConfig::kIconSize * AppConfig::kIconSize * 4);
  std::memcpy(config.default_icon.data(), kDefaultIcon, sizeof(kDefaultIcon));

  config.capabilities = main_window_capabilities();
  return config;
}

}  // namespace halvane
