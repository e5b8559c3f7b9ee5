// What the transport makes of a request's body: JSON arguments for the JSON
// media type in any case, the bytes as they came for anything else, and a
// refusal of text that is not JSON or nested too deep.
#include <gtest/gtest.h>

#include <string>

#include "base/json_parse.h"
#include "commands/request_payload.h"

namespace halvane {
namespace {

// Checks how request_payload turns an optional content type and a body into parsed JSON arguments,
// the unchanged bytes, or an exact error text, and which content types is_json_media_type accepts
// as JSON. The bytes helper copies a string's characters into the Bytes type that request_payload
// takes and can return. Each parameterised case pairs a content type and body with one of three
// outcomes: the JSON value it must parse to, the failure text it must produce, or, when raw is
// set, the same bytes handed back. The depth cases build bracket nesting with deep so that
// kMaxJsonDepth is tested one level past its limit.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(RequestPayload, MediaTypesCompareWithoutCaseAndParameters) {
  // Accepted forms differ only in letter case, in parameters after a semicolon, or in surrounding
  // spaces and tabs.
  for (const char* type :
       {"application/json", "Application/JSON", "APPLICATION/JSON", "application/json; charset=utf-8",
        "application/json;charset=UTF-8", " application/json ", "application/json\t; x=y"}) {
    EXPECT_TRUE(is_json_media_type(type)) << type;
  }
  // Refused forms include the empty string, longer subtypes such as jsonx and json-seq, another
  // top-level type, a space inside the type, a bare subtype, and a +x suffix even when it carries
  // parameters.
  for (const char* type : {"", "application/jsonx", "application/json-seq", "text/json", "application/octet-stream",
                           "application/ json", "json", "application/json+x; charset=utf-8"}) {
    EXPECT_FALSE(is_json_media_type(type)) << type;
  }
}

// One body case: a string in expected means the call must fail with exactly that text, and raw is
// read only when expected holds JSON.
struct PayloadCase {
  const char* name;
  std::optional<std::string> content_type;
  std::string body;
  std::variant<nlohmann::json, std::string> expected;  // the arguments, or the failure text
  bool raw = false;                                    // the bytes pass as they came
};

// Lets gtest print the case name in failure messages instead of dumping the struct's bytes.
void PrintTo(const PayloadCase& c, std::ostream* out) { *out << c.name; }

class RequestPayloads : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(RequestPayloads, BodiesBecomeArgumentsBytesOrARefusal) {
  const auto& c = GetParam();
  auto payload = request_payload(c.content_type, bytes(c.body));
  // A failure case ends here, so its raw flag is never looked at.
  if (const auto* text = std::get_if<std::string>(&c.expected)) {
    ASSERT_FALSE(payload.ok());
    EXPECT_EQ(payload.error(), *text);
    return;
  }
  ASSERT_TRUE(payload.ok()) << payload.error();
  // For raw cases the JSON in expected is ignored; the payload must be Bytes equal to the body.
  if (c.raw) {
    ASSERT_TRUE(std::holds_alternative<Bytes>(*payload));
    EXPECT_EQ(std::get<Bytes>(*payload), bytes(c.body));
    return;
  }
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(*payload));
  EXPECT_EQ(std::get<nlohmann::json>(*payload), std::get<nlohmann::json>(c.expected));
}

// deep(3) gives "[[[]]]": levels opening brackets followed by as many closing ones, so the nesting
// depth equals levels.
std::string deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// An empty JSON body must parse to null rather than fail, and a lone surrogate escape must decode
// to the UTF-8 bytes of the Unicode replacement character. The depth limit applies inside an
// object value too. With no media type, even 100000 levels pass through as bytes, because the body
// is not parsed at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestPayloads,
    ::testing::Values(
        PayloadCase{"arguments", "application/json", R"({"userId":"a"})", nlohmann::json{{"userId", "a"}}},
        PayloadCase{"media type in capitals", "Application/JSON", R"({"a":1})", nlohmann::json{{"a", 1}}},
        PayloadCase{"an empty JSON body is null", "application/json", "", nlohmann::json()},
        PayloadCase{"a lone surrogate", "application/json", R"({"value":"broken \ud800 text"})",
                    nlohmann::json{{"value", "broken \xEF\xBF\xBD text"}}},
        PayloadCase{"not JSON", "application/json", "{", std::string(kArgumentsNotJson)},
        PayloadCase{"a hundred thousand levels", "application/json",
                    R"({"userId":"flat_v1_w","expectedCounter":0,"writes":[{"bucket":"records","key":"k","value":)" +
                        deep(100'000) + "}]}",
                    std::string(kArgumentsTooDeep)},
        PayloadCase{"one level past the limit", "application/json", deep(kMaxJsonDepth + 1),
                    std::string(kArgumentsTooDeep)},
        PayloadCase{"raw bytes", "application/octet-stream", "{\x01\xFF", nlohmann::json(), true},
        PayloadCase{"no media type", std::nullopt, deep(100'000), nlohmann::json(), true}));

}  // namespace
}  // namespace halvane
