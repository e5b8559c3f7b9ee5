// The base every module shares: the text of an operating-system failure, the
// UTF-8 rules of lossy decoding and the JSON reader.
#include <gtest/gtest.h>

#include <string>

#include "base/compact_json.h"
#include "base/json_parse.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace halvane {
namespace {

// The result is the system's message followed by " (os error N)", with N being the number passed
// in.
TEST(OsError, SystemErrorTextNamesTheNumber) {
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

// Each invalid byte becomes one U+FFFD, so two stray continuation bytes give two replacements. The
// NUL survives because the length is passed explicitly. invalid_utf8_offset returns npos for valid
// text. For bad text it returns where the bad sequence starts, so a truncated three-byte sequence
// at index 2 reports 2, not 3.
TEST(Utf8, LossyUtf8AndTheOffsetOfTheFirstInvalidByte) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  EXPECT_EQ(lossy_utf8("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(invalid_utf8_offset("ok \xC3\xA9"), std::string::npos);
  EXPECT_EQ(invalid_utf8_offset("ab\xFF"), 2u);
  EXPECT_EQ(invalid_utf8_offset("ab\xE2\x82"), 2u);
}

// Wraps inner in depth copies of open and close, so nested(2, "[", "", "]") gives "[[]]".
std::string nested(std::size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// accepted says whether parse_json must succeed. When it is false, the error must be exactly
// kJsonTooDeep.
struct DepthCase {
  const char* name;
  std::string text;
  bool accepted;
};

// Makes gtest name each case by its label instead of printing text that can run to a hundred
// thousand characters.
void PrintTo(const DepthCase& c, std::ostream* out) { *out << c.name; }

class JsonDepth : public ::testing::TestWithParam<DepthCase> {};

// Accepted inputs contain no spaces, so writing them compactly must reproduce the input exactly.
// Both that step and the copy walk every level.
TEST_P(JsonDepth, TextDeeperThanTheLimitIsRefusedWithoutRecursing) {
  const auto& c = GetParam();
  auto parsed = parse_json(c.text);
  if (!c.accepted) {
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), kJsonTooDeep);
    return;
  }
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // What the host does with a value it holds recurses once per level: at the
  // limit that still fits the stack.
  EXPECT_EQ(compact_json(*parsed), c.text);
  nlohmann::json copy = *parsed;
  EXPECT_EQ(copy, *parsed);
}

// This is the depth that must still parse, and one level more must be refused.
const std::size_t kLimit = kMaxJsonDepth;

// Each "[{\"k\":" opens two levels, so kLimit / 2 repeats reach the limit. The never-closed case
// shows depth is refused before the missing closers are noticed. The last case's nested part sits
// at the limit on its own, but the outer array pushes it one level past.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonDepth,
    ::testing::Values(DepthCase{"arrays at the limit", nested(kLimit, "[", "", "]"), true},
                      DepthCase{"objects at the limit", nested(kLimit, "{\"a\":", "1", "}"), true},
                      DepthCase{"mixed at the limit", nested(kLimit / 2, "[{\"k\":", "null", "}]"), true},
                      DepthCase{"arrays one past the limit", nested(kLimit + 1, "[", "", "]"), false},
                      DepthCase{"objects one past the limit", nested(kLimit + 1, "{\"a\":", "1", "}"), false},
                      DepthCase{"a hundred thousand levels", nested(100'000, "[", "", "]"), false},
                      DepthCase{"deep and never closed", nested(100'000, "[", "", ""), false},
                      DepthCase{"deep inside a wide value",
                                "[1,2,{\"a\":[\"x\"]}," + nested(kLimit, "[", "", "]") + "]", false}));

TEST(JsonParse, TextThatIsNotJsonAnswersTheParsersMessage) {
  for (const char* text : {"", "[1,", "{\"a\" 1}", "tru", "[1] 2", "\"\\ud800", "\"\\uZZZZ\""}) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_NE(parsed.error().find("parse error"), std::string::npos) << parsed.error();
  }
}

// With the duplicate key "a", the later value wins. Numbers keep their kind: 1 stays signed
// integer, the largest 64-bit value stays unsigned and 2.5 stays float.
TEST(JsonParse, ValuesReadAsTheStrictReaderReadsThem) {
  auto parsed = parse_json(R"({"b":[1,-2,2.5,18446744073709551615,true,null],"a":"x","a":"last"})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(*parsed, nlohmann::json::parse(R"({"a":"last","b":[1,-2,2.5,18446744073709551615,true,null]})"));
  EXPECT_TRUE((*parsed)["b"][0].is_number_integer());
  EXPECT_TRUE((*parsed)["b"][3].is_number_unsigned());
  EXPECT_TRUE((*parsed)["b"][2].is_number_float());
}

struct SurrogateCase {
  const char* text;
  const char* value;  // the string read, as UTF-8
};

void PrintTo(const SurrogateCase& c, std::ostream* out) { *out << c.text; }

class JsonSurrogates : public ::testing::TestWithParam<SurrogateCase> {};

// Every escape is read twice, once as an array string and once as an object key, so both paths
// must replace a lone surrogate the same way.
TEST_P(JsonSurrogates, ALoneSurrogateEscapeReadsAsTheReplacementCharacter) {
  const auto& c = GetParam();
  auto parsed = parse_json(std::string("[\"") + c.text + "\",{\"" + c.text + "\":0}]");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ((*parsed)[0], c.value);
  EXPECT_TRUE((*parsed)[1].contains(c.value));
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonSurrogates,
                         ::testing::Values(SurrogateCase{"\\ud800", "\xEF\xBF\xBD"},
                                           SurrogateCase{"a\\uDBFFb",
                                                         "a\xEF\xBF\xBD"
                                                         "b"},
                                           SurrogateCase{"\\udc00", "\xEF\xBF\xBD"},
                                           SurrogateCase{"\\ud800\\ud800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                                           SurrogateCase{"\\udc00\\ud800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                                           SurrogateCase{"\\ud800\\ud83d\\ude00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
                                           SurrogateCase{"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
                                           SurrogateCase{"\\ud800\\n", "\xEF\xBF\xBD\n"},
                                           SurrogateCase{"\\\\ud800", "\\ud800"},
                                           SurrogateCase{"\\\\\\ud800", "\\\xEF\xBF\xBD"},
                                           SurrogateCase{"\\u00e9\\ud800", "\xC3\xA9\xEF\xBF\xBD"}));

// Builds a value far deeper than the parser allows, so only the release of the value is tested,
// not parsing.
TEST(JsonValues, ADeepValueBuiltInMemoryIsReleasedWithoutRecursing) {
  nlohmann::json value = nlohmann::json::array();
  for (int i = 0; i < 1'000'000; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    // Moving rather than copying keeps the build from walking every existing level on each pass.
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  value = nullptr;  // the old value goes here: nlohmann releases it level by level
  EXPECT_TRUE(value.is_null());
}

}  // namespace
}  // namespace halvane
