// The router driven by raw JSON payload texts, as the transport delivers them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app_icon/command_rows.h"
#include "commands/router.h"
#include "credentials/command_rows.h"
#include "export/command_rows.h"
#include "sqlite/command_rows.h"
#include "support/export_support.h"

namespace halvane {
namespace {

// Every module's rows in the order start-up puts them together (src/app/run.cpp).
const CommandTable& command_table() {
  // Drives the command router through the table that start-up builds; this table is created once,
  // on first use, and shared by every test. send parses a payload text into JSON and routes it,
  // while send_bytes routes a three-byte payload instead. Each builds its own ExportApp for the
  // host context and turns the result into an Answer. The tests check which names are handled, the
  // exact error for the first argument that cannot be taken, how a bytes payload reads, and that
  // extra keys, optional nulls and argument-free commands do not produce argument errors.
  static const CommandTable table{sqlite::command_rows(), credentials::command_rows(), exports::command_rows(),
                                  app_icon::command_rows()};
  return table;
}

// handled is false only when no table entry matched the name; ok and text mean something only when
// handled is true.
struct Answer {
  bool handled;
  bool ok;
  std::string text;  // error text, or the JSON result
};

// payload_json must be valid JSON, since nlohmann::json::parse throws on anything else; the host
// context lives only for this one route.
Answer send(std::string name, const std::string& payload_json) {
  testing::ExportApp app;
  HostContext host = app.host();
  CommandRequest request{std::move(name), nlohmann::json::parse(payload_json), {}};
  auto result = command_table().route(request, host);
  // An empty route result means no entry matched; it is reported as unhandled, not as an error.
  if (!result) return {false, false, ""};
  return {true, result->ok(), result->ok() ? result->value().text() : result->error()};
}

// Same as send, but the payload is three arbitrary bytes, as a body with a non-JSON content type
// arrives.
Answer send_bytes(std::string name) {
  testing::ExportApp app;
  HostContext host = app.host();
  CommandRequest request{std::move(name), Bytes{1, 2, 3}, {}};
  auto result = command_table().route(request, host);
  if (!result) return {false, false, ""};
  return {true, result->ok(), result->ok() ? result->value().text() : result->error()};
}

// Counting both the table and the set of distinct names shows that 24 entries carry 24 different
// names, so none is registered twice.
TEST(Router, TableHoldsTheTwentyFourCommandsOnce) {
  std::set<std::string_view> names;
  for (const auto& entry : command_table()) names.insert(entry.name);
  EXPECT_EQ(command_table().size(), 24u);
  EXPECT_EQ(names.size(), 24u);
}

TEST(Router, NamesMatchWholeAndWithCase) {
  // Each variant differs from a real name by case, surrounding or trailing whitespace, a prefix, a
  // missing part or a missing suffix; none may match, so names are compared whole and with case.
  for (const char* name : {"Desktop_sqlite_all", "DESKTOP_SQLITE_ALL", "desktop_sqlite_all ", " desktop_sqlite_all",
                           "sqlite_all", "desktop_sqlite", "", "plugin:desktop_sqlite_all", "desktop_sqlite_all\n"}) {
    EXPECT_FALSE(send(name, R"({"userId":"a","sql":"x","args":[]})").handled) << '"' << name << '"';
  }
  // The exact name with an empty object is handled even though its arguments are missing, so
  // handling depends on the name alone.
  EXPECT_TRUE(send("desktop_sqlite_all", "{}").handled);
}

// The prefix every argument error starts with. Tests that expect a command to run check only that
// this prefix is absent, since the command itself may still fail for other reasons.
const std::string kBadArgs = "invalid args ";

struct ArgumentCase {
  const char* command;
  const char* payload;
  const char* expected;  // the whole error text
};

// Shows the command and payload in failure messages.
void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.command << " " << c.payload; }

class RouterArguments : public ::testing::TestWithParam<ArgumentCase> {};

// Every case must be handled and must fail with exactly the expected text, which names the first
// argument that could not be taken.
TEST_P(RouterArguments, FirstArgumentThatCannotBeTakenAnswers) {
  const auto& c = GetParam();
  Answer answer = send(c.command, c.payload);
  ASSERT_TRUE(answer.handled);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, c.expected);
}

// Arguments are read in table order, so with userId present and args absent the error is about
// args. A non-object such as [1,2] reads as missing keys. For expectedCounter only whole JSON
// integers in i64 range pass: 5.0 and 1e3 are refused as floating point, with 1e3 shown as 1000.0.
// The value 9223372036854775808, one past the i64 maximum, is an invalid value rather than a wrong
// type.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, RouterArguments,
    ::testing::Values(
        ArgumentCase{
            "desktop_sqlite_all", R"({"userId":"a","sql":"select 1"})",
            "invalid args `args` for command `desktop_sqlite_all`: command desktop_sqlite_all missing required key args"},
        ArgumentCase{
            "desktop_sqlite_first", R"({"userId":"a","sql":"select 1"})",
            "invalid args `args` for command `desktop_sqlite_first`: command desktop_sqlite_first missing required key args"},
        ArgumentCase{
            "desktop_sqlite_run", R"({"userId":"a","sql":"select 1"})",
            "invalid args `args` for command `desktop_sqlite_run`: command desktop_sqlite_run missing required key args"},
        ArgumentCase{
            "desktop_sqlite_read_existing", R"({"userId":"a","sql":"select 1"})",
            "invalid args `args` for command `desktop_sqlite_read_existing`: command desktop_sqlite_read_existing missing required key args"},
        ArgumentCase{
            "desktop_sqlite_all", R"({})",
            "invalid args `userId` for command `desktop_sqlite_all`: command desktop_sqlite_all missing required key userId"},
        ArgumentCase{
            "desktop_sqlite_all", R"([1,2])",
            "invalid args `userId` for command `desktop_sqlite_all`: command desktop_sqlite_all missing required key userId"},
        ArgumentCase{"desktop_sqlite_all", R"({"userId":null,"sql":"x","args":[]})",
                     "invalid args `userId` for command `desktop_sqlite_all`: invalid type: null, expected a string"},
        ArgumentCase{"desktop_sqlite_all", R"({"userId":"a","sql":"x","args":{}})",
                     "invalid args `args` for command `desktop_sqlite_all`: invalid type: map, expected a sequence"},
        ArgumentCase{
            "desktop_workspace_read", R"({"userId":"a","buckets":["meta"],"keys":"k"})",
            "invalid args `keys` for command `desktop_workspace_read`: invalid type: string \"k\", expected a sequence"},
        ArgumentCase{
            "desktop_workspace_read", R"({"userId":"a","buckets":["meta",3]})",
            "invalid args `buckets` for command `desktop_workspace_read`: invalid type: integer `3`, expected a string"},
        ArgumentCase{
            "desktop_workspace_read", R"({"userId":5})",
            "invalid args `userId` for command `desktop_workspace_read`: invalid type: integer `5`, expected a string"},
        ArgumentCase{
            "desktop_workspace_commit", R"({"userId":"a","expectedCounter":1.5,"writes":[]})",
            "invalid args `expectedCounter` for command `desktop_workspace_commit`: invalid type: floating point `1.5`, expected i64"},
        ArgumentCase{
            "desktop_workspace_commit", R"({"userId":"a","expectedCounter":5.0,"writes":[]})",
            "invalid args `expectedCounter` for command `desktop_workspace_commit`: invalid type: floating point `5.0`, expected i64"},
        ArgumentCase{
            "desktop_workspace_commit", R"({"userId":"a","expectedCounter":1e3,"writes":[]})",
            "invalid args `expectedCounter` for command `desktop_workspace_commit`: invalid type: floating point `1000.0`, expected i64"},
        ArgumentCase{
            "desktop_workspace_commit", R"({"userId":"a","expectedCounter":9223372036854775808,"writes":[]})",
            "invalid args `expectedCounter` for command `desktop_workspace_commit`: invalid value: integer `9223372036854775808`, expected i64"},
        ArgumentCase{
            "desktop_workspace_commit", R"({"userId":"a","expectedCounter":true,"writes":[]})",
            "invalid args `expectedCounter` for command `desktop_workspace_commit`: invalid type: boolean `true`, expected i64"},
        ArgumentCase{
            "desktop_workspace_commit", R"({"userId":"a","expectedCounter":"1","writes":[]})",
            "invalid args `expectedCounter` for command `desktop_workspace_commit`: invalid type: string \"1\", expected i64"},
        ArgumentCase{"desktop_sqlite_exec", R"({"userId":"a","sql":["select 1"]})",
                     "invalid args `sql` for command `desktop_sqlite_exec`: invalid type: sequence, expected a string"},
        ArgumentCase{
            "credential_set", R"({"key":"k"})",
            "invalid args `value` for command `credential_set`: command credential_set missing required key value"},
        ArgumentCase{
            "export_copy_recovery", R"({"destination":"/tmp/x"})",
            "invalid args `source` for command `export_copy_recovery`: command export_copy_recovery missing required key source"},
        ArgumentCase{
            "export_recovery_finish", R"({"token":"t"})",
            "invalid args `hash` for command `export_recovery_finish`: command export_recovery_finish missing required key hash"}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) {
      // Test names take the case index as a prefix because several cases share one command, and
      // gtest needs a distinct name for each case.
      return std::to_string(info.index) + "_" + info.param.command;
    });

// With a bytes payload, the first argument read from the object fails, and the message names that
// key and the bytes payload.
TEST(Router, BytesPayloadFailsEveryArgumentReadFromTheObject) {
  EXPECT_EQ(send_bytes("set_app_icon").text,
            "invalid args `id` for command `set_app_icon`: command set_app_icon expected a value for key id but "
            "the IPC call used a bytes payload");
  EXPECT_EQ(send_bytes("desktop_workspace_read").text,
            "invalid args `userId` for command `desktop_workspace_read`: command desktop_workspace_read expected a "
            "value for key userId but the IPC call used a bytes payload");
}

TEST(Router, ArgumentsTakenInTableOrderThenTheCommandRuns) {
  // Extra keys are ignored; an optional list may be absent or null; a command
  // with every argument taken runs (here: answers from its module).
  for (const char* payload :
       {R"({"userId":"a","buckets":["meta"],"extra":1})", R"({"userId":"a","buckets":["meta"],"keys":null})",
        R"({"userId":"a","buckets":[],"keys":["x"]})"}) {
    // The command may answer with its own error; only an argument error would fail the test.
    Answer answer = send("desktop_workspace_read", payload);
    EXPECT_TRUE(answer.handled);
    EXPECT_EQ(answer.text.find(kBadArgs), std::string::npos) << payload << ": " << answer.text;
  }
  // -9223372036854775808, the i64 minimum, is taken, while one past the maximum is refused in the
  // cases above.
  Answer integer =
      send("desktop_workspace_commit", R"({"userId":"a","expectedCounter":-9223372036854775808,"writes":[]})");
  EXPECT_EQ(integer.text.find(kBadArgs), std::string::npos) << integer.text;
}

TEST(Router, CommandsWithoutArgumentsRunWhateverThePayload) {
  // credentials_load reads no arguments, so objects, null and arrays all reach the command.
  for (const char* payload : {"{}", R"({"any":[1]})", "null", "[]"}) {
    EXPECT_EQ(send("credentials_load", payload).text.find(kBadArgs), std::string::npos) << payload;
  }
  EXPECT_EQ(send_bytes("credentials_load").text.find(kBadArgs), std::string::npos);
  // Neither credentials_load nor export_save gets an argument error from a bytes payload.
  EXPECT_EQ(send_bytes("export_save").text.find(kBadArgs), std::string::npos);
}

}  // namespace
}  // namespace halvane
