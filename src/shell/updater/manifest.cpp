/*
 * Reads the JSON release manifest and decides whether it offers a release newer than the running
 * version, and which package url and signature apply to this architecture and package kind.
 * read_manifest parses the text and requires a strict three-part version. When that version is not
 * newer it returns an empty optional rather than an error. Otherwise it picks the first platform
 * entry found by platform_key, kind-specific before plain, and falls back to the top-level object.
 * It fails when the chosen entry lacks a url or signature, or when the url is not https.
 */
#include "shell/updater/manifest.h"

#include <array>
#include <charconv>

#include "base/json_parse.h"

namespace halvane::updater {

namespace {

// Accepts exactly three dot-separated unsigned decimals with nothing before, between or after
// them: "1.2.3" gives {1,2,3}, while "1.2", "1.2.3-rc", "v1.2.3" or a part too large for 64 bits
// give nullopt.
std::optional<std::array<std::uint64_t, 3>> version_parts(std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto [next, ec] = std::from_chars(at, end, parts[i]);
    if (ec != std::errc() || next == at) return std::nullopt;
    at = next;
    if (i + 1 < parts.size()) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
  }
  if (at != end) return std::nullopt;
  return parts;
}

std::string text_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string platform_key(std::string_view arch, std::string_view kind) {
  std::string key = "linux-" + std::string(arch);
  if (!kind.empty()) key += "-" + std::string(kind);
  return key;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  const auto a = version_parts(candidate);
  const auto b = version_parts(current);
  // std::array compares lexicographically, so 1.10.0 is newer than 1.9.9 part by part.
  return a && b && *a > *b;
}

Outcome<std::optional<Release>> read_manifest(std::string_view text, std::string_view current, std::string_view arch,
                                              std::string_view kind) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return fail("the release manifest is not a JSON object");
  const nlohmann::json& manifest = *parsed;
  Release release;
  release.version = text_member(manifest, "version");
  if (!version_parts(release.version)) {
    return fail("the release manifest's version \"" + release.version + "\" is not major.minor.patch");
  }
  if (!is_newer_version(release.version, current)) return std::optional<Release>();
  release.notes = text_member(manifest, "notes");
  release.pub_date = text_member(manifest, "pub_date");

  const nlohmann::json* entry = &manifest;
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && platforms->is_object()) {
    // The first key found wins; with an empty kind both keys are the same "linux-<arch>".
    for (const auto& key : {platform_key(arch, kind), platform_key(arch, "")}) {
      if (auto found = platforms->find(key); found != platforms->end() && found->is_object()) {
        entry = &*found;
        break;
      }
    }
  }
  release.url = text_member(*entry, "url");
  release.signature = text_member(*entry, "signature");
  if (release.url.empty() || release.signature.empty()) {
    return fail("the release manifest offers no package for " + platform_key(arch, kind));
  }
  if (release.url.rfind("https://", 0) != 0) {
    return fail("the release manifest's package address is not https: " + release.url);
  }
  return std::optional<Release>(std::move(release));
}

}  // namespace halvane::updater
