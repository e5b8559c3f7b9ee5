// A command's answer as the transport sends it: a value written compact with
// members in byte order, or the text a command wrote, passed on unchanged.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "commands/router.h"

namespace halvane {
namespace {

using nlohmann::json;

TEST(CommandAnswer, ValuesAreWrittenCompactInByteOrder) {
  const json value = json::parse(R"({"z":[1.5,5.0,null],"B":"caf\u00e9 \"q\"\n","a":{"y":true,"x":-0}})");
  EXPECT_EQ(Answer(value).text(),
            "{\"B\":\"caf\xC3\xA9 \\\"q\\\"\\n\",\"a\":{\"x\":0,\"y\":true},\"z\":[1.5,5.0,null]}");
  EXPECT_EQ(Answer(nullptr).text(), "null");
  // A byte that is not UTF-8 (a file name, say) is replaced, not a failure.
  EXPECT_EQ(Answer(json("a\xFF")).text(), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(Answer(value).value(), value);
}

TEST(CommandAnswer, WrittenTextPassesUnchanged) {
  const std::string text = R"({"buckets":{"records":[{"key":"k","value":1e3}]},"counter":2})";
  Answer answer = Answer::json_text(text);
  EXPECT_EQ(answer.text(), text);
  EXPECT_EQ(answer.value()["buckets"]["records"][0]["value"], 1000.0);
  EXPECT_EQ(std::move(answer).text(), text);
}

TEST(CommandAnswer, ResultsAreMadeFromValuesOutcomesAndFailures) {
  const CommandResult from_value = json{{"counter", 1}};
  ASSERT_TRUE(from_value.ok());
  EXPECT_EQ(from_value->text(), R"({"counter":1})");
  const CommandResult from_outcome = Outcome<json>(json(7));
  ASSERT_TRUE(from_outcome.ok());
  EXPECT_EQ(from_outcome->text(), "7");
  const CommandResult failed_outcome = Outcome<json>(fail("kept"));
  ASSERT_FALSE(failed_outcome.ok());
  EXPECT_EQ(failed_outcome.error(), "kept");
  const CommandResult failed = fail("not available in this build");
  EXPECT_EQ(failed.error(), "not available in this build");
}

}  // namespace
}  // namespace halvane
