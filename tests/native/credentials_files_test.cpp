// The credential map's JSON form and the legacy file's operations, on real
// files in temporary folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "credentials/credential_map.h"
#include "credentials/legacy_file.h"
#include "support/temp_dir.h"

namespace halvane::credentials {
namespace {

namespace fs = std::filesystem;

// Reads in binary through stream iterators, so NUL bytes and exact bytes come back unchanged.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The ofstream is a temporary, so it is closed and flushed by the end of the statement, before the
// next line reads or writes.
void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Only a JSON object whose every value is a string parses, with whitespace allowed around it.
// Rejected inputs include any other value type, trailing text, invalid UTF-8, a byte-order mark
// anywhere, and NUL bytes. The explicit lengths keep those NUL bytes in the strings.
TEST(CredentialMap, ParsesOnlyAnObjectOfStrings) {
  struct Case {
    std::string text;
    bool parses;
  };
  for (const Case& c : {Case{"{}", true}, Case{R"({"a":"1","b":""})", true}, Case{" {\"a\" : \"1\"}\n", true},
                        Case{"", false}, Case{"not json", false}, Case{R"({"a":1})", false},
                        Case{R"({"a":null})", false}, Case{R"({"a":{"b":"c"}})", false}, Case{R"(["a"])", false},
                        Case{R"("a")", false}, Case{R"({"a":"1"} trailing)", false}, Case{"{\"a\":\"\xff\"}", false},
                        Case{"\xEF\xBB\xBF{}", false}, Case{"\xEF\xBB\xBF{\"a\":\"1\"}", false},
                        Case{" \xEF\xBB\xBF{}", false}, Case{std::string("{\"a\":\"\0\"}", 8), false},
                        Case{std::string("{}\0", 3), false}, Case{std::string("{\"a\":\"1\"}\0junk", 14), false}}) {
    EXPECT_EQ(parse_credential_map(c.text).has_value(), c.parses) << c.text;
  }
  EXPECT_EQ(*parse_credential_map(R"({"a":"1","b":""})"), (CredentialMap{{"a", "1"}, {"b", ""}}));
}

// An empty map writes as "{}". Quotes, backslashes, control characters and non-ASCII text must all
// survive a round trip through the parser.
TEST(CredentialMap, WritesCompactJsonThatReadsBack) {
  EXPECT_EQ(*compact_json({}), "{}");
  CredentialMap map{{"plain", "value"},
                    {"quote\"back\\slash", "line\nbreak\ttab"},
                    {"ключ", "значение ✓ 🗝"},
                    {"empty", ""}};
  std::string text = *compact_json(map);
  EXPECT_EQ(*parse_credential_map(text), map);
  EXPECT_EQ(*compact_json({{"a", "1"}}), R"({"a":"1"})");
  // Key order is free; whitespace between tokens is not.
  std::string two = *compact_json({{"a", "1"}, {"b", "2"}});
  // Map order is unspecified, so both orders of two keys are accepted, but neither may contain
  // spaces.
  EXPECT_TRUE(two == R"({"a":"1","b":"2"})" || two == R"({"b":"2","a":"1"})") << two;
}

// Invalid UTF-8 in a value makes writing fail, and the error mentions UTF-8 without echoing the
// secret.
TEST(CredentialMap, SerialisationFailureNamesNoValue) {
  auto text = compact_json({{"key", "topsecret\xff"}});
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().find("UTF-8"), std::string::npos) << text.error();
  EXPECT_EQ(text.error().find("topsecret"), std::string::npos) << text.error();
}

// The suffix is appended to the whole path text rather than replacing an extension. So "/" gives
// "/.tmp", "" gives ".tmp", and a trailing slash is kept.
TEST(CredentialFiles, SiblingExtendsTheFileName) {
  struct Case {
    const char* path;
    const char* expected;
  };
  for (const Case& c :
       {Case{"/data/credentials.json", "/data/credentials.json.tmp"}, Case{"credentials.json", "credentials.json.tmp"},
        Case{"/", "/.tmp"}, Case{"", ".tmp"}, Case{"/data/..", "/data/../.tmp"}, Case{"/data/", "/data/.tmp"}}) {
    EXPECT_EQ(sibling(c.path, ".tmp"), fs::path(c.expected)) << c.path;
  }
  EXPECT_EQ(sibling("/data/credentials.json", ".corrupt"), fs::path("/data/credentials.json.corrupt"));
}

// Missing parent folders are created, the .tmp sibling is gone after the write, and the file ends
// with mode 0600.
TEST(CredentialFiles, WriteCreatesFoldersAndLeavesOnlyThePrivateFile) {
  testing::TempDir dir;
  fs::path path = dir.path() / "a" / "b" / "credentials.json";
  ASSERT_TRUE(write(path, {{"k", "v"}}).ok());
  EXPECT_EQ(contents(path), R"({"k":"v"})");
  EXPECT_FALSE(fs::exists(sibling(path, ".tmp")));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Masking with 0777 drops the file-type bits, leaving only the permissions to compare.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A longer file is replaced whole, and a temporary file an earlier failure
  // left behind is simply reused.
  put(path, R"({"a much longer":"content than the new one"})");
  put(sibling(path, ".tmp"), "stale");
  // Getting exactly "{}" back over longer content shows that no tail of the old file survives. The
  // stale .tmp must not block the write either.
  ASSERT_TRUE(write(path, {}).ok());
  EXPECT_EQ(contents(path), "{}");
  EXPECT_FALSE(fs::exists(sibling(path, ".tmp")));
}

// A parent that is a regular file makes the write fail, and the message carries the " (os error
// N)" form of os_error_text.
TEST(CredentialFiles, WriteFailuresCarryTheSystemText) {
  testing::TempDir dir;
  put(dir.path() / "file", "x");
  auto under_file = write(dir.path() / "file" / "credentials.json", {});
  ASSERT_FALSE(under_file.ok());
  EXPECT_NE(under_file.error().find(" (os error "), std::string::npos) << under_file.error();

  // A folder where the temporary file goes: the target is left alone.
  fs::path path = dir.path() / "credentials.json";
  put(path, R"({"a":"1"})");
  // A folder at the temporary path makes the write fail before the target is touched.
  fs::create_directory(sibling(path, ".tmp"));
  auto blocked = write(path, {});
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().find("(os error 21)"), std::string::npos) << blocked.error();
  // The target keeps its old content because the failure came before any replacement.
  EXPECT_EQ(contents(path), R"({"a":"1"})");
}

// A missing file is success with no value, a folder is a failure, and a present file returns every
// byte, NUL included.
TEST(CredentialFiles, ReadTellsAbsenceFromFailure) {
  testing::TempDir dir;
  auto absent = read_whole_file(dir.path() / "credentials.json");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  fs::create_directory(dir.path() / "folder");
  EXPECT_FALSE(read_whole_file(dir.path() / "folder").ok());

  put(dir.path() / "file", std::string("a\0b", 3));
  auto whole = read_whole_file(dir.path() / "file");
  ASSERT_TRUE(whole.ok());
  // Dereferenced twice: first the outcome, then the optional inside it.
  EXPECT_EQ(**whole, std::string("a\0b", 3));
}

// put_aside moves the file to its .corrupt sibling, replacing the older copy that was already
// there.
TEST(CredentialFiles, PutAsideReplacesAnOlderCopy) {
  testing::TempDir dir;
  fs::path path = dir.path() / "credentials.json";
  put(path, "broken");
  put(sibling(path, ".corrupt"), "older");
  put_aside(path);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(contents(sibling(path, ".corrupt")), "broken");
}

}  // namespace
}  // namespace halvane::credentials
