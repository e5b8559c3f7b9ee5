// export_recovery_copy with real files in a temporary data directory: names,
// modes, the refusals, and what each failing step leaves on disk.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <regex>
#include <string>

#include "commands/router.h"
#include "export/command_rows.h"
#include "export/recovery_copy.h"
#include "export/recovery_names.h"
#include "export/recovery_stream.h"
#include "support/export_support.h"

namespace halvane {
namespace {

using namespace std::string_literals;
using testing::FaultOps;
using Step = testing::FaultOps::Step;

// The body is always sent raw. The header is added only when a filename is given, so nullopt tests
// a request without x-filename.
CommandRequest copy_request(std::string_view body, std::optional<std::string> filename) {
  auto request = testing::raw_request("export_recovery_copy", testing::bytes_of(body));
  if (filename) request.headers.add("x-filename", *filename);
  return request;
}

// The command's answer as a value, or its error text.
Outcome<nlohmann::json> route(testing::ExportApp& app, const CommandRequest& request) {
  HostContext host = app.host();
  // The table is built from the export command rows alone. An empty result means no row took the
  // command.
  auto result = CommandTable{exports::command_rows()}.route(request, host);
  // Recording the failure and then returning keeps the test running while still showing the
  // routing problem.
  EXPECT_TRUE(result.has_value());
  if (!result) return fail("not routed");
  if (!result->ok()) return result->failure();
  return result->value().value();
}

std::filesystem::path recovery_dir_of(testing::ExportApp& app) { return app.data_dir() / "recovery-exports"; }

// The saved name is the header's stem, a 19-digit number that does not start with 0, and the next
// value of the shared sequence counter.
TEST(RecoveryCopy, SavesAVerifiedCopyUnderTheTimeAndNumber) {
  testing::ExportApp app;
  const std::string body = R"({"format":"halvane-export","version":2})";
  // The counter is process-wide and other tests advance it, so its current value is read just
  // before the save that will take it.
  const std::uint64_t first = RECOVERY_SEQUENCE.load();

  auto saved = route(app, copy_request(body, "halvane-export-2026-12-14.json"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  ASSERT_TRUE(saved->is_string());
  const std::filesystem::path path = saved->get<std::string>();
  const std::filesystem::path dir = recovery_dir_of(app);
  EXPECT_EQ(path.parent_path(), dir);
  EXPECT_TRUE(path.is_absolute());
  std::smatch match;
  const std::string name = path.filename().string();
  // The stem comes from the header without its extension, and the two captured groups are the time
  // number and the sequence number.
  ASSERT_TRUE(std::regex_match(name, match, std::regex(R"(halvane-export-2026-12-14-([1-9][0-9]{18})-([0-9]+)\.json)")))
      << name;
  EXPECT_EQ(match[2].str(), std::to_string(first));
  EXPECT_EQ(testing::read_file(path), body);
  // No permission bits outside 0600 may be set, so group and others get no access to the copy.
  EXPECT_EQ(testing::mode_of(path) & ~0600u, 0u);
  EXPECT_EQ(testing::mode_of(dir), 0700u);
  // Only the final file is left. The temporary has been removed.
  EXPECT_EQ(testing::names_in(dir), std::vector<std::string>{name});

  // Streamed starts draw from the same counter as single-shot saves.
  auto token = begin_recovery_stream(app, app.streams(), "other.json");
  ASSERT_TRUE(token.ok()) << token.error();
  // Starting a stream took the next number, so the stream and the saves share one sequence with no
  // gaps.
  EXPECT_TRUE(token->ends_with("-" + std::to_string(first + 1)));
  auto next = route(app, copy_request(body, "halvane-export-2026-12-14.json"));
  ASSERT_TRUE(next.ok()) << next.error();
  // The next single-shot save takes the number after the stream's, so it ends with `first + 2`.
  EXPECT_TRUE(next->get<std::string>().ends_with("-" + std::to_string(first + 2) + ".json"));
}

// The directory already exists with looser modes. Each save sets it back to 0700 instead of
// trusting what it finds.
TEST(RecoveryCopy, SetsTheDirectoryToExactly0700AtEverySave) {
  testing::ExportApp app;
  const auto dir = recovery_dir_of(app);
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  // The first loose mode tested is 0755.
  ASSERT_TRUE(route(app, copy_request("{}", "a.json")).ok());
  EXPECT_EQ(testing::mode_of(dir), 0700u);
  ::chmod(dir.c_str(), 0777);
  ASSERT_TRUE(route(app, copy_request("{}", "a.json")).ok());
  EXPECT_EQ(testing::mode_of(dir), 0700u);
}

struct AcceptedName {
  std::string header;
  std::string stem;  // the stored name begins with it and a hyphen
};

class RecoveryCopyNames : public ::testing::TestWithParam<AcceptedName> {};

// The stored name must start with the decoded stem and a hyphen and must end with a lower-case
// `.json`, whatever case the header used. The body must be stored unchanged.
TEST_P(RecoveryCopyNames, AreStoredUnderTheirStemWithALowerCaseExtension) {
  testing::ExportApp app;
  auto saved = route(app, copy_request("[1]", GetParam().header));
  ASSERT_TRUE(saved.ok()) << saved.error();
  const std::string name = std::filesystem::path(saved->get<std::string>()).filename().string();
  EXPECT_TRUE(name.starts_with(GetParam().stem + "-")) << name;
  EXPECT_TRUE(name.ends_with(".json")) << name;
  EXPECT_EQ(testing::read_file(saved->get<std::string>()), "[1]");
}

// Each header is percent-decoded before the name rules run. `%FF` decodes to U+FFFD, `%%41` to
// `%A`, `%+A` to a newline, and a tab passes the header text check.
INSTANTIATE_TEST_SUITE_P(Cases, RecoveryCopyNames,
                         ::testing::Values(AcceptedName{"A.JSON", "A"},
                                           AcceptedName{"notes%20march.json", "notes march"},
                                           AcceptedName{"%E2%82%AC.json", "\xE2\x82\xAC"},
                                           AcceptedName{"%FF.json", "\xEF\xBF\xBD"},  // invalid UTF-8 decodes to U+FFFD
                                           AcceptedName{"%%41.json", "%A"}, AcceptedName{"%+A.json", "\n"},
                                           AcceptedName{"a\tb.Json", "a\tb"}));

// label names the generated test, a nullopt header means the request has no x-filename, and
// raw_body chooses between a raw body and a JSON body.
struct Refusal {
  std::string label;
  std::optional<std::string> header;
  bool raw_body;
  std::string expected;
};

class RecoveryCopyRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(RecoveryCopyRefusals, AnswerTheirTextAndLeaveNothing) {
  testing::ExportApp app;
  const auto& refusal = GetParam();
  // A raw request gets its header from copy_request, so the header is added separately only for
  // the JSON-body request.
  CommandRequest request =
      refusal.raw_body ? copy_request("{}", refusal.header) : testing::json_request("export_recovery_copy", {{"x", 1}});
  if (!refusal.raw_body && refusal.header) request.headers.add("x-filename", *refusal.header);
  auto result = route(app, request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), refusal.expected);
  // Every refusal comes before the recovery directory is made, so no directory exists afterwards.
  EXPECT_FALSE(std::filesystem::exists(recovery_dir_of(app)));
}

const std::string kNotAPath = "a recovery copy requires a filename, not a path";
const std::string kMissing = "missing x-filename header";

// A header with a byte outside tab and printable ASCII is reported the same way as a missing one.
// missing_before_body shows that the header is checked before the body kind. Encoded separators,
// `..` and NUL are judged after decoding, so they are refused as paths, and so is a backslash. An
// empty name gets the path refusal rather than the missing-header one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryCopyRefusals,
    ::testing::Values(
        Refusal{"missing", std::nullopt, true, kMissing}, Refusal{"high_byte", "caf\xC3\xA9.json", true, kMissing},
        Refusal{"control_byte", "a\x01.json", true, kMissing}, Refusal{"delete_byte", "a\x7F.json", true, kMissing},
        Refusal{"missing_before_body", std::nullopt, false, kMissing},
        Refusal{"json_body", "a.json", false, "expected a raw body"},
        Refusal{"encoded_path", "%2Fetc%2Fpasswd.json", true, kNotAPath},
        Refusal{"path", "sub/copy.json", true, kNotAPath}, Refusal{"backslash", "sub\\copy.json", true, kNotAPath},
        Refusal{"encoded_backslash", "sub%5Ccopy.json", true, kNotAPath}, Refusal{"empty", "", true, kNotAPath},
        Refusal{"dot", ".", true, kNotAPath}, Refusal{"dot_dot", "..", true, kNotAPath},
        Refusal{"encoded_dot_dot", "%2E%2E", true, kNotAPath}, Refusal{"nul", "a%00.json", true, kNotAPath},
        Refusal{"nul_before_extension", "a.json%00.txt", true, kNotAPath},
        Refusal{"dotfile", ".hidden.json", true, "an export cannot be written to a dotfile"},
        Refusal{"double_extension", "a.json.txt", true, "an export can only be written to a .json file"},
        Refusal{"no_extension", "export", true, "an export can only be written to a .json file"}),
    [](const auto& info) { return info.param.label; });

// A zero-length body is not treated as missing: the save succeeds with an empty file.
TEST(RecoveryCopy, EmptyBodyIsSavedAsAnEmptyFile) {
  testing::ExportApp app;
  auto saved = route(app, copy_request("", "empty.json"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(std::filesystem::file_size(saved->get<std::string>()), 0u);
}

// The hook runs just before the temporary file is created, and writing there puts another file on
// the temporary's name.
TEST(RecoveryCopy, TemporaryNameClashLeavesTheOtherFileAlone) {
  testing::ExportApp app;
  FaultOps ops;
  std::string clashed;
  // The path is recorded so the test can check afterwards that the other file was neither
  // overwritten nor deleted.
  ops.before_create = [&](const char* path) {
    clashed = path;
    testing::write_file(path, "someone else's");
  };
  auto result = save_recovery_copy(app, copy_request("{}", "a.json"), ops);
  ASSERT_FALSE(result.ok());
  // The save answers EEXIST rather than reusing the name, so creating the temporary must refuse an
  // existing file.
  EXPECT_EQ(result.error(), "File exists (os error 17)");
  const std::filesystem::path temp = clashed;
  EXPECT_EQ(temp.parent_path(), recovery_dir_of(app));
  // The temporary is a dotfile made of the stem, two numbers and `.partial`, so it is hidden and
  // never takes the pattern of a final copy.
  EXPECT_TRUE(std::regex_match(temp.filename().string(), std::regex(R"(\.a-[0-9]+-[0-9]+\.partial)")));
  EXPECT_EQ(testing::read_file(temp), "someone else's");
  // The clashing file is the only thing in the directory, and no final copy was made.
  EXPECT_EQ(testing::names_in(recovery_dir_of(app)), std::vector<std::string>{temp.filename().string()});
}

struct StepFault {
  std::string label;
  Step step;
  // nth selects which call of that step fails, counting from 1.
  int nth;
  bool final_stays;  // the link was made before the failure
};

class RecoveryCopyFaults : public ::testing::TestWithParam<StepFault> {};

TEST_P(RecoveryCopyFaults, LeaveNoFinalFileOrOneEqualToTheBody) {
  testing::ExportApp app;
  const auto& fault = GetParam();
  FaultOps ops(fault.step, ENOSPC, fault.nth);
  // Each case has a fault at one step, and the failing step's system text is returned.
  const std::string body(200000, 'x');  // several blocks on read-back
  auto result = save_recovery_copy(app, copy_request(body, "a.json"), ops);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No space left on device (os error 28)");
  const auto names = testing::names_in(recovery_dir_of(app));
  // Whatever step fails, the hidden temporary is gone afterwards.
  EXPECT_TRUE(testing::dot_names_in(recovery_dir_of(app)).empty());
  // A final file is left only when the link had already been made. In that case it must hold the
  // whole body, never part of it.
  ASSERT_EQ(names.size(), fault.final_stays ? 1u : 0u);
  if (fault.final_stays) {
    EXPECT_EQ(testing::read_file(recovery_dir_of(app) / names.front()), body);
  }
}

// Faults at the write, the sync, the first read-back or the link itself leave nothing behind.
// Faults at removing the temporary, at opening or syncing the directory, or at the second
// read-back come after the link, so the complete final file stays.
INSTANTIATE_TEST_SUITE_P(
    Steps, RecoveryCopyFaults,
    ::testing::Values(StepFault{"write", Step::Write, 1, false}, StepFault{"sync", Step::SyncFile, 1, false},
                      StepFault{"open_readback", Step::OpenRead, 1, false}, StepFault{"readback", Step::Read, 2, false},
                      StepFault{"link", Step::Link, 1, false}, StepFault{"unlink", Step::Unlink, 1, true},
                      StepFault{"open_directory", Step::OpenDir, 1, true},
                      StepFault{"sync_directory", Step::SyncDir, 1, true},
                      StepFault{"open_second_readback", Step::OpenRead, 2, true},
                      StepFault{"second_readback", Step::Read, 6, true}),
    [](const auto& info) { return info.param.label; });

// A fresh app for each step keeps the directory made in one round out of the next.
TEST(RecoveryCopy, DirectoryThatCannotBeMadeOrLockedDownAnswersTheSystemText) {
  for (Step step : {Step::Mkdir, Step::Chmod}) {
    testing::ExportApp app;
    FaultOps ops(step, EACCES);
    auto result = save_recovery_copy(app, copy_request("{}", "a.json"), ops);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Permission denied (os error 13)");
    // Neither fault gets as far as creating a file.
    EXPECT_EQ(ops.calls(Step::CreateFile), 0);
  }
}

TEST(RecoveryCopy, ReadBackThatDiffersFailsAndNamesWhichOne) {
  {
    testing::ExportApp app;
    // Corrupting the first read-back makes the check before the link fail, so nothing is left in
    // the directory.
    auto ops = FaultOps::corrupting_read(1);
    auto result = save_recovery_copy(app, copy_request("{\"a\":1}", "a.json"), ops);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "recovery readback did not match");
    EXPECT_TRUE(testing::names_in(recovery_dir_of(app)).empty());
  }
  {
    testing::ExportApp app;
    // Corrupting the second read-back makes the check of the saved, linked file fail, and the
    // error text names that stage.
    auto ops = FaultOps::corrupting_read(2);
    auto result = save_recovery_copy(app, copy_request("{\"a\":1}", "a.json"), ops);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "saved recovery readback did not match");
    // The final file is there (and whole: only the reading was corrupted), the temporary is not.
    const auto names = testing::names_in(recovery_dir_of(app));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(testing::read_file(recovery_dir_of(app) / names.front()), "{\"a\":1}");
  }
}

TEST(RecoveryCopy, FileSizeLimitAnswersTheSystemText) {
  testing::ExportApp app;
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // SIGXFSZ is ignored so that going over the limit makes the write fail with EFBIG instead of
  // ending the test process.
  auto* old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit limited = before;
  // The limit is 4096 bytes, below the 10000-byte body, so the write must cross it.
  limited.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto result = save_recovery_copy(app, copy_request(std::string(10000, 'x'), "big.json"));
  // The limit and the handler are restored before any assertion, because a failing ASSERT returns
  // early and would leave them in place for later tests.
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "File too large (os error 27)");
  // The partial temporary written up to the limit is removed.
  EXPECT_TRUE(testing::names_in(recovery_dir_of(app)).empty());
}

}  // namespace
}  // namespace halvane
