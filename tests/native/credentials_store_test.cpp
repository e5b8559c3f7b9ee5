// The three credential commands against the real Secret Service (gnome-keyring
// on the private bus of scripts/with-test-keyring) and real legacy files in
// temporary folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

#include "commands/router.h"
#include "credentials/command_rows.h"
#include "credentials/credential_store.h"
#include "credentials/legacy_file.h"
#include "support/fake_app.h"
#include "support/test_keyring.h"

namespace halvane::credentials {
namespace {

namespace fs = std::filesystem;

// The test helpers look up the record by this name, so it has to match the name service_name_for
// gives for the fake app's identifier, which place() hands to the commands.
const std::string kService = "com.halvane.desktop.credentials";

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The map expected after a migration; insert_or_assign overwrites any marker already present.
CredentialMap with_marker(CredentialMap map) {
  map.insert_or_assign(kMigrationMarkerKey, kMigrationMarkerValue);
  return map;
}

class CredentialStore : public testing::RecordTest {
 protected:
  CredentialStore() : RecordTest(kService) {}

  // The commands get the same data folder that legacy() points into, so they see the legacy file
  // the test writes.
  CredentialPlace place() const { return {service_name_for(app_.identifier()), app_.data_dir()}; }
  fs::path legacy() const { return app_.data_dir() / "credentials.json"; }

  // The data folder may not exist yet; binary mode writes the text byte for byte, including the
  // NUL and byte-order-mark cases.
  void write_legacy(const std::string& text) const {
    fs::create_directories(app_.data_dir());
    std::ofstream(legacy(), std::ios::binary) << text;
  }

  // The record's text as the store holds it; nullopt when there is no item.
  std::optional<std::string> record_text() const {
    // The commands keep one item; the tests that need several items read record_items directly.
    auto items = testing::record_items(kService);
    EXPECT_LE(items.size(), 1u);
    if (items.empty()) return std::nullopt;
    return items.front().secret;
  }

  // On failure this records it and returns an empty map, so the test's later comparisons still run
  // and fail visibly.
  CredentialMap record_map() const {
    auto text = record_text();
    if (!text) {
      ADD_FAILURE() << "no record";
      return {};
    }
    auto map = parse_credential_map(*text);
    if (!map) ADD_FAILURE() << "record is not an object of strings";
    return map.value_or(CredentialMap{});
  }

  // The three commands, each answered as its error text or "ok".
  std::vector<std::string> every_command_answer() const {
    auto load = credentials_load(place());
    auto set = credential_set(place(), "k", "v");
    auto remove = credential_delete(place(), "k");
    // Answered in the order load, set, delete; set and delete both use key "k".
    return {load.ok() ? "ok" : load.error(), set.ok() ? "ok" : set.error(), remove.ok() ? "ok" : remove.error()};
  }

  testing::FakeApp app_;
};

// With no record and no legacy file, the first load stores an empty object and does not create a
// legacy file.
TEST_F(CredentialStore, FirstLoadCreatesTheEmptyRecordAsOneItem) {
  auto map = credentials_load(place());
  ASSERT_TRUE(map.ok()) << map.error();
  EXPECT_TRUE(map->empty());

  auto items = testing::record_items(kService);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "{}");
  EXPECT_EQ(items[0].content_type, "text/plain");
  // The three attributes and no schema name of ours, which would make the
  // item a different one for other clients of the record. gnome-keyring
  // reports its generic item type for an item created without a schema.
  auto attributes = items[0].attributes;
  // Taking xdg:schema out lets the comparison below see exactly the three attributes; if the
  // keyring reports one, it must be its generic type.
  auto schema = attributes.extract("xdg:schema");
  if (schema) {
    EXPECT_EQ(schema.mapped(), "org.freedesktop.Secret.Generic");
  }
  EXPECT_EQ(attributes, (std::map<std::string, std::string>{
                            {"service", kService}, {"username", "session"}, {"target", "default"}}));
  EXPECT_FALSE(fs::exists(legacy()));
}

TEST_F(CredentialStore, SetDeleteAndLoadRoundTrip) {
  // An empty value, quotes, a backslash, a newline and non-ASCII text make the round trip go
  // through JSON escaping.
  const CredentialMap values{
      {"plain", "value"}, {"empty", ""}, {"quote\"back\\slash", "line\nbreak"}, {"ключ", "значение ✓ 🗝"}};
  for (const auto& [key, value] : values) ASSERT_TRUE(credential_set(place(), key, value).ok());
  EXPECT_EQ(*credentials_load(place()), values);

  ASSERT_TRUE(credential_set(place(), "plain", "replaced").ok());
  ASSERT_TRUE(credential_delete(place(), "empty").ok());
  // Deleting a key that was never set still succeeds.
  ASSERT_TRUE(credential_delete(place(), "never there").ok());
  CredentialMap expected = values;
  expected["plain"] = "replaced";
  expected.erase("empty");
  EXPECT_EQ(*credentials_load(place()), expected);
  EXPECT_EQ(record_map(), expected);
  // Each change replaces the one item instead of adding another.
  EXPECT_EQ(testing::record_items(kService).size(), 1u);
}

TEST_F(CredentialStore, DeleteOfAnAbsentKeyStillWritesTheRecord) {
  // The record is written as an empty object even though there was nothing to remove.
  ASSERT_TRUE(credential_delete(place(), "absent").ok());
  EXPECT_EQ(record_text(), "{}");
}

TEST_F(CredentialStore, TheItemAnotherClientWroteIsTheOneReadAndReplaced) {
  // An item made by the helper, as another client would, is found and merged into rather than
  // duplicated.
  testing::add_record_item(kService, R"({"x":"1"})");
  ASSERT_TRUE(credential_set(place(), "y", "2").ok());
  auto items = testing::record_items(kService);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(*parse_credential_map(items[0].secret), (CredentialMap{{"x", "1"}, {"y", "2"}}));
}

TEST_F(CredentialStore, TheStoredValueWinsOverTheLegacyOne) {
  testing::add_record_item(kService, R"({"b":"9"})");
  write_legacy(R"({"a":"1","b":"2"})");

  auto map = credentials_load(place());
  ASSERT_TRUE(map.ok()) << map.error();
  const CredentialMap expected = with_marker({{"a", "1"}, {"b", "9"}});
  EXPECT_EQ(*map, expected);
  EXPECT_EQ(record_map(), expected);
  // The migrated file is emptied, the ".tmp" sibling is gone, and the mode stays owner-only
  // (0600).
  EXPECT_EQ(contents(legacy()), "{}");
  EXPECT_FALSE(fs::exists(sibling(legacy(), ".tmp")));
  struct stat info {};
  ASSERT_EQ(::stat(legacy().c_str(), &info), 0);
  // The 0777 mask keeps only the permission bits of st_mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Done once: the emptied file brings nothing more, and the marker stays for
  // the interface to clear.
  EXPECT_EQ(*credentials_load(place()), expected);
  EXPECT_EQ(contents(legacy()), "{}");
}

TEST_F(CredentialStore, SetAndDeleteMigrateBeforeTheirChange) {
  write_legacy(R"({"k":"old","gone":"x"})");
  ASSERT_TRUE(credential_set(place(), "k", "new").ok());
  EXPECT_EQ(record_map(), with_marker({{"k", "new"}, {"gone", "x"}}));
  EXPECT_EQ(contents(legacy()), "{}");

  write_legacy(R"({"gone":"again","other":"o"})");
  ASSERT_TRUE(credential_delete(place(), "gone").ok());
  EXPECT_EQ(record_map(), with_marker({{"k", "new"}, {"other", "o"}}));
}

TEST_F(CredentialStore, AnEmptyLegacyObjectIsLeftUntouched) {
  // Whitespace around an empty object still counts as empty: the file keeps its exact text,
  // nothing goes to ".corrupt" and no marker is added.
  for (const std::string text : {"{}", " { }\n"}) {
    testing::remove_record_items(kService);
    testing::add_record_item(kService, R"({"s":"1"})");
    write_legacy(text);
    auto map = credentials_load(place());
    ASSERT_TRUE(map.ok()) << map.error();
    EXPECT_EQ(*map, (CredentialMap{{"s", "1"}})) << text;
    EXPECT_EQ(contents(legacy()), text);
    EXPECT_FALSE(fs::exists(sibling(legacy(), ".corrupt")));
  }
}

TEST_F(CredentialStore, AnUnparsableLegacyFileIsPutAside) {
  // Empty text, non-JSON, non-string values, an array, a cut-off object, a leading byte-order mark
  // and a trailing NUL (the length 10 keeps the \0) are all refused as legacy files.
  for (const std::string& text :
       std::vector<std::string>{"", "not json", R"({"a":1})", R"({"a":null})", R"(["a"])", "{\"a\":\"1\"",
                                "\xEF\xBB\xBF{\"a\":\"1\"}", std::string("{\"a\":\"1\"}\0", 10)}) {
    testing::remove_record_items(kService);
    testing::add_record_item(kService, R"({"s":"1"})");
    write_legacy(text);
    // An older ".corrupt" copy already present shows that the refused file replaces it.
    std::ofstream(sibling(legacy(), ".corrupt")) << "an older copy";

    auto map = credentials_load(place());
    ASSERT_TRUE(map.ok()) << map.error();
    EXPECT_EQ(*map, (CredentialMap{{"s", "1"}})) << text;
    EXPECT_FALSE(fs::exists(legacy())) << text;
    EXPECT_EQ(contents(sibling(legacy(), ".corrupt")), text);
    // The record stays without a marker, since nothing was migrated.
    EXPECT_EQ(record_map(), (CredentialMap{{"s", "1"}})) << text;
  }
}

TEST_F(CredentialStore, AnUnreadableLegacyFileStopsEveryCommand) {
  // Tests run as root, so a folder in the file's place stands in for a file
  // without read permission.
  fs::create_directories(legacy());
  // All three commands answer kLegacyUnreadable.
  const std::vector<std::string> refused(3, kLegacyUnreadable);
  EXPECT_EQ(every_command_answer(), refused);
  // No record is created when there was none.
  EXPECT_EQ(record_text(), std::nullopt);

  testing::add_record_item(kService, R"({"s":"1"})");
  EXPECT_EQ(every_command_answer(), refused);
  // An existing record is left exactly as it was.
  EXPECT_EQ(record_text(), R"({"s":"1"})");
}

// A load never writes over a record it cannot read. A change (a sign-in's
// write) moves it aside, where it stays with its secret, and stores the new
// record with the legacy file merged in; else no sign-in could ever be kept.
TEST_F(CredentialStore, ALoadKeepsADamagedRecordAndAChangeMovesItAside) {
  const std::string big(10 * 1024 * 1024, 'x');
  // Each entry is the set of items present at once; the last has two valid items, which also
  // counts as a damaged record.
  const std::vector<std::vector<std::string>> damaged = {{"not json"},
                                                         {R"({"a":1})"},
                                                         {"[]"},
                                                         {""},
                                                         {"\xEF\xBB\xBF{\"a\":\"1\"}"},
                                                         {std::string("{\"a\":\"\0\"}", 8)},
                                                         {std::string("{}\0", 3)},
                                                         {"{\"a\":\"\xff\xfe\"}"},
                                                         {"{\"big\":" + big + "}"},
                                                         {R"({"one":"1"})", R"({"two":"2"})"}};
  for (const auto& records : damaged) {
    // The first 20 characters label failures, so the ten MiB record is never printed.
    const std::string shown = records.front().substr(0, 20);
    testing::remove_record_items(kService);
    for (const auto& record : records) testing::add_record_item(kService, record);
    write_legacy(R"({"legacy":"kept"})");

    auto load = credentials_load(place());
    ASSERT_FALSE(load.ok()) << shown;
    EXPECT_EQ(load.error(), kRecordUnreadable) << shown;
    // The load keeps every item and leaves the legacy file unmigrated.
    EXPECT_EQ(testing::record_items(kService).size(), records.size()) << shown;
    EXPECT_EQ(contents(legacy()), R"({"legacy":"kept"})") << shown;

    ASSERT_TRUE(credential_set(place(), "token", "new").ok()) << shown;
    // The set stores a new record with the legacy file merged in and the marker added.
    EXPECT_EQ(record_map(), with_marker({{"legacy", "kept"}, {"token", "new"}})) << shown;
    // A multiset compares the set-aside secrets as a bag, since two items may hold the same text.
    std::multiset<std::string> aside;
    for (const auto& item : testing::set_aside_items(kService)) {
      aside.insert(item.secret);
      EXPECT_EQ(item.attributes.at("service"), kService);
      EXPECT_FALSE(item.attributes.at("set-aside-at").empty());
    }
    EXPECT_EQ(aside, std::multiset<std::string>(records.begin(), records.end())) << shown;
    // With the damaged items set aside, a load works again.
    EXPECT_TRUE(credentials_load(place()).ok()) << shown;
  }
}

TEST_F(CredentialStore, ADeleteAlsoMovesADamagedRecordAside) {
  testing::add_record_item(kService, "not json");
  ASSERT_TRUE(credential_delete(place(), "k").ok());
  // The delete leaves a fresh empty record and the damaged text is kept in the one set-aside item.
  EXPECT_EQ(record_text(), "{}");
  ASSERT_EQ(testing::set_aside_items(kService).size(), 1u);
  EXPECT_EQ(testing::set_aside_items(kService).front().secret, "not json");
}

TEST_F(CredentialStore, ALockedCollectionThatStaysLockedMakesTheStoreUnavailable) {
  ASSERT_TRUE(credential_set(place(), "s", "1").ok());
  testing::lock_default_collection();
  // The private bus has no prompter, so the unlock request is refused at once.
  EXPECT_EQ(every_command_answer(), std::vector<std::string>(3, kStoreUnavailable));
  testing::unlock_default_collection();
  // After unlocking, the stored record is unchanged.
  EXPECT_EQ(record_text(), R"({"s":"1"})");
}

TEST_F(CredentialStore, ALockedCollectionWithoutARecordRefusesTheWrite) {
  testing::lock_default_collection();
  // With no record to read, each command would have to create one, and all three answer
  // kUpdateFailed.
  EXPECT_EQ(every_command_answer(), std::vector<std::string>(3, kUpdateFailed));

  // With something to migrate, the refusal comes at the migration's save and
  // the legacy file stays for the next command.
  write_legacy(R"({"a":"1"})");
  auto load = credentials_load(place());
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(load.error(), kMigrationSaveFailed);
  EXPECT_EQ(contents(legacy()), R"({"a":"1"})");

  testing::unlock_default_collection();
  // Nothing was created while the collection was locked.
  EXPECT_EQ(record_text(), std::nullopt);
}

TEST_F(CredentialStore, AMigrationThatCannotClearTheFileIsRepeatedLater) {
  write_legacy(R"({"a":"1"})");
  // A folder at the ".tmp" sibling path makes the clear step fail after the save.
  fs::create_directory(sibling(legacy(), ".tmp"));
  auto first = credentials_load(place());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), kMigrationClearFailed);
  // The merged record was saved and proven; only the file is as it was.
  EXPECT_EQ(record_map(), with_marker({{"a", "1"}}));
  EXPECT_EQ(contents(legacy()), R"({"a":"1"})");

  // With the folder gone, the repeated migration brings the same values again and empties the
  // file.
  fs::remove(sibling(legacy(), ".tmp"));
  auto second = credentials_load(place());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, with_marker({{"a", "1"}}));
  EXPECT_EQ(contents(legacy()), "{}");
}

TEST_F(CredentialStore, TheRouterAnswersTheCommandsShapes) {
  HostContext host = app_.host();
  // Each request goes through a fresh table of the credential rows; a success is given as its JSON
  // text, so set and delete answer "null".
  auto send = [&](const char* name, nlohmann::json args) {
    CommandRequest request{name, std::move(args), {}};
    auto answer = CommandTable{credentials::command_rows()}.route(request, host);
    EXPECT_TRUE(answer.has_value()) << name;
    return answer->ok() ? answer->value().text() : "error: " + answer->error();
  };
  EXPECT_EQ(send("credentials_load", nlohmann::json::object()), "{}");
  EXPECT_EQ(send("credential_set", {{"key", "k"}, {"value", "v"}}), "null");
  EXPECT_EQ(send("credential_set", {{"key", "e"}, {"value", ""}}), "null");
  // The loaded object is compact JSON with its keys in order, "e" before "k".
  EXPECT_EQ(send("credentials_load", nlohmann::json::object()), R"({"e":"","k":"v"})");
  EXPECT_EQ(send("credential_delete", {{"key", "k"}}), "null");
  EXPECT_EQ(send("credentials_load", nlohmann::json::object()), R"({"e":""})");
}

// What the child answers once its session bus points nowhere.
std::string answers_without_a_bus() {
  // The session bus is pointed at a socket path that does not exist; this runs only in the child,
  // because setenv changes the whole process.
  testing::TempDir dir;
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(), 1);
  fs::path legacy = dir.path() / "credentials.json";
  std::ofstream(legacy) << R"({"a":"1"})";
  CredentialPlace place{kService, dir.path()};
  std::string answers = "load=" + credentials_load(place).error();
  answers += ";set=" + credential_set(place, "k", "v").error();
  answers += ";delete=" + credential_delete(place, "k").error();
  // The legacy file must still hold its text, so no command migrated it.
  answers += ";legacy=" + contents(legacy);
  return answers;
}

[[noreturn]] void run_every_command_without_a_bus() {
  const std::string answers = answers_without_a_bus();
  const std::string none = kStoreUnavailable;
  const std::string expected = "load=" + none + ";set=" + none + ";delete=" + none + R"(;legacy={"a":"1"})";
  // The answers go to stderr so a failing child shows what it got; the exit code alone carries the
  // result.
  std::cerr << answers << std::endl;
  std::exit(answers == expected ? 0 : 1);
}

TEST(CredentialStoreDeathTest, NoSecretServiceMakesTheStoreUnavailable) {
  // The threadsafe style runs the child as a fresh run of the test binary, so the changed
  // environment and libsecret state stay in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_every_command_without_a_bus(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvane::credentials
