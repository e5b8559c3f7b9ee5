// The built-in configuration: identity, window, policy and plug-in settings.
#include <gtest/gtest.h>

#include "config/app_config.h"
#include "config/build_settings.h"

namespace halvane {
namespace {

// The version text must agree with the parsed major, minor and patch, and the package authors
// field is empty.
TEST(AppConfig, IdentityAndWindow) {
  const AppConfig config = build_app_config(embedded_assets());
  EXPECT_EQ(config.product_name, "Halvane");
  EXPECT_EQ(config.version_text, "1.6.17");
  EXPECT_EQ(config.version.major, 1u);
  EXPECT_EQ(config.version.minor, 6u);
  EXPECT_EQ(config.version.patch, 17u);
  EXPECT_EQ(config.identifier, "com.halvane.desktop");
  EXPECT_EQ(config.package.package_name, "halvane-desktop");
  EXPECT_EQ(config.package.description, "Halvane for the desktop");
  EXPECT_EQ(config.package.authors, "");

  // Exactly one window exists, and main_window() must return that one.
  ASSERT_EQ(config.windows.size(), 1u);
  const WindowConfig& main = config.main_window();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Halvane");
  // Comparing pairs checks both dimensions in one assertion and prints both when it fails.
  EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1280, 800));
  EXPECT_EQ(std::make_pair(main.min_width, main.min_height), std::make_pair(900, 600));
  EXPECT_TRUE(main.resizable && main.decorations && main.visible && main.focus);
  EXPECT_FALSE(main.fullscreen || main.maximized || main.transparent || main.always_on_top || main.zoom_hotkeys);
}

// csp is an ordered list of (name, sources) pairs with names in byte order. That order is why
// index 1 is connect-src and index 10 is style-src below.
TEST(AppConfig, PolicyDirectivesInOrder) {
  const AppConfig config = build_app_config(embedded_assets());
  std::vector<std::string> names;
  for (const auto& [name, sources] : config.csp) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"base-uri", "connect-src", "default-src", "font-src", "form-action", "frame-src",
                                      "img-src", "object-src", "script-src", "script-src-attr", "style-src"}));
  const auto& connect = config.csp[1].second;
  // The two fixed IPC sources come first, followed by the service origins taken from build
  // settings.
  EXPECT_EQ(connect.at(0), "ipc:");
  EXPECT_EQ(connect.at(1), "http://ipc.localhost");
  EXPECT_EQ(connect.at(2), build::kServiceOrigin);
  EXPECT_EQ(connect.at(3), build::kServiceSocketOrigin);
  EXPECT_EQ(config.csp[10].second, (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
}

TEST(AppConfig, PluginSettings) {
  const AppConfig config = build_app_config(embedded_assets());
  // Each plug-in's settings are a JSON value looked up by name. A plug-in with none, such as
  // window-state, gets an empty value.
  EXPECT_EQ(config.plugin_settings("deep-link"), nlohmann::json::parse(R"({"desktop":{"schemes":["halvane"]}})"));
  const auto& updater = config.plugin_settings("updater");
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  EXPECT_EQ(updater["endpoints"][0], std::string(build::kDownloadHost) + "/desktop/latest.json");
  // Only the key's length is checked. The comparison below also pins the updater to exactly its
  // endpoints and pubkey.
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(updater.size(), 2u);
  EXPECT_TRUE(config.plugin_settings("window-state").empty());
}

TEST(AppConfig, DefaultIconIsOpaqueSomewhere) {
  const AppConfig config = build_app_config(embedded_assets());
  // 4096 bytes are read in groups of four, and the loop checks bytes 3, 7, 11 and so on until one
  // of them is 255.
  EXPECT_EQ(config.default_icon.size(), 4096u);
  bool opaque = false;
  for (std::size_t i = 3; i < config.default_icon.size(); i += 4) opaque |= config.default_icon[i] == 255;
  EXPECT_TRUE(opaque);
}

TEST(SemanticVersion, RefusesWhatIsNotMajorMinorPatch) {
  // Refused inputs are: a missing part, an extra part, an empty part, a prefix, a non-digit, a
  // leading zero and a sign. A plain "0" is not a leading zero, so "0.0.0" parses.
  for (const char* text : {"", "1", "1.6", "1.6.17.1", "1..17", "v1.6.17", "1.6.x", "01.6.17", "1.6.-1"}) {
    EXPECT_THROW(SemanticVersion::parse(text), std::invalid_argument) << text;
  }
  EXPECT_EQ(SemanticVersion::parse("0.0.0").patch, 0u);
}

// A plain build has no package kind, which shows as an empty string.
TEST(PackageKind, PlainBuildNamesNone) { EXPECT_EQ(package_kind(), ""); }

}  // namespace
}  // namespace halvane
