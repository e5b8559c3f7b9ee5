// The legacy-file migration with its save and read-back steps played by the
// test, so every failure between saving and clearing can be caused; the legacy
// file is a real file in a temporary folder.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "credentials/credential_store.h"
#include "credentials/legacy_file.h"
#include "support/temp_dir.h"

namespace halvane::credentials {
namespace {

namespace fs = std::filesystem;

// The legacy contents in both forms the migration sees: written to the real file, and parsed into
// the map handed to migrate_legacy; after a failed step the file must still equal this text byte
// for byte.
const std::string kLegacyText = R"({"a":"1","b":"2"})";

// Reads the whole file in binary so every byte is compared; a file that cannot be opened yields an
// empty string.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each flag makes one test-played step fail; with all three false, every step succeeds.
struct Steps {
  bool save_fails = false;
  bool read_back_fails = false;
  bool read_back_differs = false;
};

struct Migration {
  Outcome<CredentialMap> result;
  std::optional<std::string> saved;  // what the save step got
};

// The read-back step returns what the save step captured, so it relies on a successful save coming
// before it; the legacy map comes from kLegacyText, not from the file on disk.
Migration migrate(const fs::path& legacy_path, const CredentialMap& stored, const Steps& steps) {
  std::optional<std::string> saved;
  auto result = migrate_legacy(
      legacy_path, stored, *parse_credential_map(kLegacyText),
      [&](const std::string& text) -> Status {
        if (steps.save_fails) return fail("refused");
        saved = text;
        return done();
      },
      [&]() -> Outcome<std::string> {
        if (steps.read_back_fails) return fail("refused");
        // One trailing space makes the text differ by one byte while it still parses to the same
        // map, so the compare step has to catch any difference in the text.
        if (steps.read_back_differs) return *saved + " ";
        return *saved;
      });
  return {std::move(result), saved};
}

TEST(CredentialMigration, StoredValuesWinAndTheMarkerIsSet) {
  testing::TempDir dir;
  fs::path legacy = dir.path() / "credentials.json";
  std::ofstream(legacy) << kLegacyText;

  // The stored "b" of "9" beats the legacy "2", the legacy "a" is added, and a marker already
  // stored with another value is overwritten.
  Migration run = migrate(legacy, {{"b", "9"}, {kMigrationMarkerKey, "something else"}}, {});
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  CredentialMap expected{{"a", "1"}, {"b", "9"}, {kMigrationMarkerKey, kMigrationMarkerValue}};
  EXPECT_EQ(*run.result, expected);
  ASSERT_TRUE(run.saved.has_value());
  EXPECT_EQ(*parse_credential_map(*run.saved), expected);
  // The saved text is in the compact form that compact_json gives for the same map.
  EXPECT_EQ(*run.saved, *compact_json(*parse_credential_map(*run.saved)));
  // Success empties the legacy file to an empty object rather than removing it.
  EXPECT_EQ(contents(legacy), "{}");
}

TEST(CredentialMigration, EveryFailureBeforeClearingKeepsTheLegacyFile) {
  struct Case {
    const char* name;
    Steps steps;
    const char* expected;
  };
  for (const Case& c : {Case{"save", {.save_fails = true}, kMigrationSaveFailed},
                        Case{"read back", {.read_back_fails = true}, kMigrationVerifyFailed},
                        Case{"compare", {.read_back_differs = true}, kMigrationMismatch}}) {
    testing::TempDir dir;
    fs::path legacy = dir.path() / "credentials.json";
    std::ofstream(legacy) << kLegacyText;
    Migration run = migrate(legacy, {{"b", "9"}}, c.steps);
    ASSERT_FALSE(run.result.ok()) << c.name;
    EXPECT_EQ(run.result.error(), c.expected) << c.name;
    EXPECT_EQ(contents(legacy), kLegacyText) << c.name;
  }
}

TEST(CredentialMigration, ClearFailureComesAfterTheSave) {
  testing::TempDir dir;
  fs::path legacy = dir.path() / "credentials.json";
  std::ofstream(legacy) << kLegacyText;
  // A folder at the ".tmp" sibling path makes the clearing fail after the save and read-back have
  // passed, so the save ran while the file keeps its text.
  fs::create_directory(sibling(legacy, ".tmp"));

  Migration run = migrate(legacy, {}, {});
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), kMigrationClearFailed);
  EXPECT_TRUE(run.saved.has_value());
  EXPECT_EQ(contents(legacy), kLegacyText);
}

}  // namespace
}  // namespace halvane::credentials
