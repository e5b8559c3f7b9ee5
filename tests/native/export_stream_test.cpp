// Streamed recovery copies: begin, append, finish and abort against real files,
// the chunk rules, the limit of open streams, the broken lock, and failing steps.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "commands/router.h"
#include "export/command_rows.h"
#include "export/digest.h"
#include "export/recovery_names.h"
#include "export/recovery_stream.h"
#include "support/export_support.h"

namespace halvane {
namespace {

using namespace std::string_literals;
using testing::bytes_of;
using testing::FaultOps;
using Step = testing::FaultOps::Step;

// The refusal given for any index that is neither the next one nor an identical repeat of the last
// one.
const std::string kSequence = "recovery chunk sequence changed";

// The index is passed as text so tests can send malformed or overflowing numbers.
CommandRequest chunk(const std::string& token, const std::string& index, std::string_view bytes) {
  return testing::raw_request("export_recovery_append", bytes_of(bytes), {{"x-token", token}, {"x-index", index}});
}

// Lower-case hex as sha256_hex gives it. Finish compares strings exactly, so an upper-case digest
// fails.
std::string hash_of(std::string_view bytes) { return sha256_hex(bytes_of(bytes)); }

class RecoveryStream : public ::testing::Test {
 protected:
  // Returns "" on failure, after the EXPECT has reported the error.
  std::string begin(std::string name = "halvane-export-2026-12-14.json") {
    auto token = begin_recovery_stream(app_, app_.streams(), name);
    EXPECT_TRUE(token.ok()) << token.error();
    return token.ok() ? *token : "";
  }
  Status append(const std::string& token, const std::string& index, std::string_view bytes) {
    return append_recovery_chunk(app_.streams(), chunk(token, index, bytes));
  }
  // Turns success into "(ok)" so that EXPECT_EQ against an error text prints something readable.
  std::string error_of(const Status& status) { return status.ok() ? "(ok)" : status.error(); }
  std::filesystem::path dir() { return app_.data_dir() / "recovery-exports"; }
  // A stream's temporary is ".<name without .json>-<token>.partial" in the recovery directory.
  std::filesystem::path temp_of(const std::string& token, std::string stem = "halvane-export-2026-12-14") {
    return dir() / ("." + stem + "-" + token + ".partial");
  }

  testing::ExportApp app_;
};

TEST_F(RecoveryStream, BeginOpensTheTemporaryUnderTheToken) {
  const std::uint64_t number = RECOVERY_SEQUENCE.load();
  const std::string token = begin();
  std::smatch match;
  // A token is a 19-digit number that does not start with 0, a hyphen, and then the sequence
  // number.
  ASSERT_TRUE(std::regex_match(token, match, std::regex(R"(([1-9][0-9]{18})-([0-9]+))"))) << token;
  // The second part is the counter value read just before begin.
  EXPECT_EQ(match[2].str(), std::to_string(number));
  EXPECT_TRUE(std::filesystem::exists(temp_of(token)));
  // The temporary has no bits beyond 0600, and the directory is created 0700.
  EXPECT_EQ(testing::mode_of(temp_of(token)) & ~0600u, 0u);
  EXPECT_EQ(testing::mode_of(dir()), 0700u);
  EXPECT_EQ(testing::names_in(dir()), std::vector<std::string>{temp_of(token).filename().string()});
}

TEST_F(RecoveryStream, RepeatsOfTheLastChunkAreAcceptedOnceAndOtherIndexesRefused) {
  const std::string token = begin();
  // No chunk has arrived yet, so only index 0 is accepted.
  EXPECT_EQ(error_of(append(token, "1", "x")), kSequence);  // the first chunk must be 0
  ASSERT_TRUE(append(token, "0", "aa").ok());
  ASSERT_TRUE(append(token, "1", "bb").ok());
  ASSERT_TRUE(append(token, "2", "cc").ok());
  // A repeat is accepted only for the last index and only with identical bytes; the file stays
  // "aabbcc".
  EXPECT_TRUE(append(token, "2", "cc").ok());                // same bytes again: nothing written
  EXPECT_EQ(error_of(append(token, "2", "cd")), kSequence);  // other bytes under the last index
  EXPECT_EQ(error_of(append(token, "0", "aa")), kSequence);  // an older index
  EXPECT_EQ(error_of(append(token, "1", "bb")), kSequence);
  EXPECT_EQ(error_of(append(token, "5", "ff")), kSequence);  // a gap
  EXPECT_EQ(testing::read_file(temp_of(token)), "aabbcc");
  // A leading plus is allowed, and leading zeros parse to the same value, so "003" repeats index
  // 3.
  ASSERT_TRUE(append(token, "+3", "dd").ok());   // "+3" reads as 3
  EXPECT_TRUE(append(token, "003", "dd").ok());  // and "003" repeats it

  // Finish checks the digest of all four chunks, then publishes the file as "<stem>-<token>.json".
  auto saved = finish_recovery_stream(app_.streams(), token, hash_of("aabbccdd"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(std::filesystem::path(*saved), dir() / ("halvane-export-2026-12-14-" + token + ".json"));
  EXPECT_EQ(testing::read_file(*saved), "aabbccdd");
  EXPECT_FALSE(std::filesystem::exists(temp_of(token)));
  // A finished token is forgotten.
  EXPECT_EQ(error_of(append(token, "4", "ee")), "recovery export expired");
}

TEST_F(RecoveryStream, TheLargestIndexNeverCountsAsARepeat) {
  const std::string token = begin();
  // This is the largest 64-bit value. With no chunk yet written it is refused as out of sequence
  // and is not taken for a repeat. One more overflows the parse and answers the index text. The
  // stream still accepts 0 afterwards.
  EXPECT_EQ(error_of(append(token, "18446744073709551615", "x")), kSequence);
  EXPECT_EQ(error_of(append(token, "18446744073709551616", "x")), "missing export index");
  EXPECT_TRUE(append(token, "0", "x").ok());
}

TEST_F(RecoveryStream, ChunksHoldOneTo65536Bytes) {
  const std::string token = begin();
  EXPECT_EQ(error_of(append(token, "0", "")), "invalid recovery chunk size");
  // An empty chunk and one byte over MAX_CHUNK_BYTES are both refused; exactly MAX_CHUNK_BYTES is
  // accepted.
  EXPECT_EQ(error_of(append(token, "0", std::string(MAX_CHUNK_BYTES + 1, 'a'))), "invalid recovery chunk size");
  EXPECT_TRUE(append(token, "0", std::string(MAX_CHUNK_BYTES, 'a')).ok());
  EXPECT_EQ(std::filesystem::file_size(temp_of(token)), MAX_CHUNK_BYTES);
}

struct AppendRefusal {
  std::string label;
  std::optional<std::string> token;  // nullopt: the header is left out; "{live}" stands for the open stream's token
  // nullopt leaves the x-index header out.
  std::optional<std::string> index;
  // When false, the request has a JSON body instead of raw bytes.
  bool raw_body;
  std::string expected;
};

class RecoveryStreamAppendRefusals : public RecoveryStream, public ::testing::WithParamInterface<AppendRefusal> {};

TEST_P(RecoveryStreamAppendRefusals, AnswerTheirTextAndChangeNothing) {
  const std::string live = begin();
  const auto& refusal = GetParam();
  CommandRequest request = refusal.raw_body ? testing::raw_request("export_recovery_append", bytes_of("chunk"))
                                            : testing::json_request("export_recovery_append", {{"x", 1}});
  if (refusal.token) {
    std::string token = *refusal.token;
    // Replaces the 6-character "{live}" with the open stream's token, keeping anything after it.
    if (token.starts_with("{live}")) token.replace(0, 6, live);
    request.headers.add("x-token", token);
  }
  if (refusal.index) request.headers.add("x-index", *refusal.index);
  auto result = append_recovery_chunk(app_.streams(), request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), refusal.expected);
  // The temporary stays empty after each refusal.
  EXPECT_EQ(std::filesystem::file_size(temp_of(live)), 0u);
  // No refusal advances the sequence, so index 0 is still the next one.
  EXPECT_TRUE(append(live, "0", "first").ok());  // the stream still waits for chunk 0
}

const std::string kIndex = "missing export index";

// A missing token or one with a byte above 0x7F answers "missing export token". An empty or
// unknown token, or one with a trailing blank, is parsed but not found, so it answers "expired".
// The index must be plain decimal with an optional leading plus: no sign "-", no blanks, no hex,
// no control bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryStreamAppendRefusals,
    ::testing::Values(AppendRefusal{"no_token", std::nullopt, "0", true, "missing export token"},
                      AppendRefusal{"token_high_byte", "t\xC3\xA9", "0", true, "missing export token"},
                      AppendRefusal{"no_index", "{live}", std::nullopt, true, kIndex},
                      AppendRefusal{"negative", "{live}", "-1", true, kIndex},
                      AppendRefusal{"trailing_blank", "{live}", "0 ", true, kIndex},
                      AppendRefusal{"hex", "{live}", "0x0", true, kIndex},
                      AppendRefusal{"lone_plus", "{live}", "+", true, kIndex},
                      AppendRefusal{"empty_index", "{live}", "", true, kIndex},
                      AppendRefusal{"index_control_byte", "{live}", "0\x01", true, kIndex},
                      AppendRefusal{"json_body", "{live}", "0", false, "expected a raw body"},
                      AppendRefusal{"empty_token", "", "0", true, "recovery export expired"},
                      AppendRefusal{"unknown_token", "1-1", "0", true, "recovery export expired"},
                      AppendRefusal{"token_with_blank", "{live} ", "0", true, "recovery export expired"}),
    [](const auto& info) { return info.param.label; });

TEST_F(RecoveryStream, EmptyStreamSavesAnEmptyFile) {
  const std::string token = begin("empty.json");
  // Finishing without any append is valid when the hash is that of no bytes; it saves a
  // zero-length file.
  auto saved = finish_recovery_stream(app_.streams(), token, hash_of(""));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(std::filesystem::file_size(*saved), 0u);
  EXPECT_EQ(testing::names_in(dir()), std::vector<std::string>{std::filesystem::path(*saved).filename().string()});
}

TEST_F(RecoveryStream, FinishWithAnotherDigestFailsAndEndsTheStream) {
  std::string upper = hash_of("abc");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-case hex, the hash of other bytes, an empty string and a trailing blank are each
  // refused. Each round begins a new stream.
  for (const std::string& hash : {upper, hash_of("abd"), ""s, hash_of("abc") + " "}) {
    const std::string token = begin();
    ASSERT_TRUE(append(token, "0", "abc").ok());
    auto result = finish_recovery_stream(app_.streams(), token, hash);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "recovery readback did not match");
    // The failed finish removes the temporary and publishes nothing.
    EXPECT_TRUE(testing::names_in(dir()).empty());
    // A failed finish cannot be retried.
    auto again = finish_recovery_stream(app_.streams(), token, hash_of("abc"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "recovery export expired");
  }
}

TEST_F(RecoveryStream, BytesAddedToTheTemporaryBehindItsBackAreCaughtOnDisk) {
  const std::string token = begin();
  ASSERT_TRUE(append(token, "0", "abc").ok());
  {
    // Bytes appended outside the stream are caught, because the digest is taken from the file on
    // disk and not from the chunks received.
    std::ofstream out(temp_of(token), std::ios::binary | std::ios::app);
    out << "tampered";
  }
  auto result = finish_recovery_stream(app_.streams(), token, hash_of("abc"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "recovery readback did not match");
  EXPECT_TRUE(testing::names_in(dir()).empty());
}

TEST_F(RecoveryStream, AtMostFourStreamsAreOpen) {
  std::vector<std::string> tokens;
  // Four streams fill the limit; a fifth begin is refused and creates no temporary.
  for (int i = 0; i < 4; ++i) tokens.push_back(begin("copy.json"));
  auto fifth = begin_recovery_stream(app_, app_.streams(), "copy.json");
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error(), "another recovery export is still being saved");
  EXPECT_EQ(testing::names_in(dir()).size(), 4u);

  // Aborting one stream frees a slot, and the next begin fills it again.
  ASSERT_TRUE(abort_recovery_stream(app_.streams(), tokens[0]).ok());
  EXPECT_TRUE(begin_recovery_stream(app_, app_.streams(), "copy.json").ok());
  EXPECT_FALSE(begin_recovery_stream(app_, app_.streams(), "copy.json").ok());
  // Finishing a stream also frees its slot.
  ASSERT_TRUE(finish_recovery_stream(app_.streams(), tokens[1], hash_of("")).ok());
  EXPECT_TRUE(begin_recovery_stream(app_, app_.streams(), "copy.json").ok());
}

TEST_F(RecoveryStream, AbortRemovesTheTemporaryAndForgetsTheToken) {
  const std::string token = begin();
  ASSERT_TRUE(append(token, "0", "abc").ok());
  ASSERT_TRUE(abort_recovery_stream(app_.streams(), token).ok());
  EXPECT_TRUE(testing::names_in(dir()).empty());
  EXPECT_EQ(error_of(append(token, "1", "d")), "recovery export expired");
  auto finished = finish_recovery_stream(app_.streams(), token, hash_of("abc"));
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error(), "recovery export expired");
  // Unknown, finished or already aborted: no error.
  EXPECT_TRUE(abort_recovery_stream(app_.streams(), token).ok());
  // An abort for a token that was never begun also succeeds.
  EXPECT_TRUE(abort_recovery_stream(app_.streams(), "never-begun").ok());
}

TEST_F(RecoveryStream, AbortThatCannotRemoveTheTemporaryStillDropsTheStream) {
  const std::string token = begin();
  FaultOps ops(Step::Unlink, EACCES);
  // The unlink fails, yet the stream is still removed from the table, and the temporary stays on
  // disk.
  auto result = abort_recovery_stream(app_.streams(), token, ops);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Permission denied (os error 13)");
  EXPECT_TRUE(app_.streams().streams.empty());
  EXPECT_TRUE(std::filesystem::exists(temp_of(token)));
}

struct BeginRefusal {
  std::string name;
  std::string expected;
};

class RecoveryStreamBeginRefusals : public RecoveryStream, public ::testing::WithParamInterface<BeginRefusal> {};

TEST_P(RecoveryStreamBeginRefusals, AnswerTheirTextAndOpenNothing) {
  auto result = begin_recovery_stream(app_, app_.streams(), GetParam().name);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), GetParam().expected);
  EXPECT_TRUE(app_.streams().streams.empty());
  // Name checks run before the recovery directory is created, so a refused begin leaves no
  // directory.
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

const std::string kFilename = "a recovery copy requires a filename";

// A separator of either kind, an empty name, ".", ".." or an embedded NUL answers the filename
// text. "copy.txt" fails the extension check and ".copy.json" the dotfile check.
INSTANTIATE_TEST_SUITE_P(Cases, RecoveryStreamBeginRefusals,
                         ::testing::Values(BeginRefusal{"sub/copy.json", kFilename},
                                           BeginRefusal{"/copy.json", kFilename},
                                           BeginRefusal{"sub\\copy.json", kFilename}, BeginRefusal{"", kFilename},
                                           BeginRefusal{".", kFilename}, BeginRefusal{"..", kFilename},
                                           BeginRefusal{"copy\0.json"s, kFilename},
                                           BeginRefusal{"copy.txt", "an export can only be written to a .json file"},
                                           BeginRefusal{".copy.json", "an export cannot be written to a dotfile"},
                                           BeginRefusal{"\xFF.json", "the export path names no file"}));

// A lock holder destroyed by an exception marks the lock broken for good. After that, begin,
// append, finish and abort all answer "export lock unavailable".
TEST_F(RecoveryStream, AHolderUnwoundByAnExceptionBreaksTheLockForGood) {
  const std::string token = begin();
  try {
    // acquire returns a result, so taking the lock itself can fail.
    auto lock = ExportStreamsLock::acquire(app_.streams());
    ASSERT_TRUE(lock.ok());
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  const std::string broken = "export lock unavailable";
  auto begun = begin_recovery_stream(app_, app_.streams(), "copy.json");
  ASSERT_FALSE(begun.ok());
  EXPECT_EQ(begun.error(), broken);
  EXPECT_EQ(error_of(append(token, "0", "a")), broken);
  auto finished = finish_recovery_stream(app_.streams(), token, hash_of(""));
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error(), broken);
  EXPECT_EQ(error_of(abort_recovery_stream(app_.streams(), token)), broken);
  // Argument checks that come before the lock still answer their own text.
  EXPECT_EQ(error_of(append(token, "x", "a")), "missing export index");
}

TEST_F(RecoveryStream, AFailedWriteLeavesTheStreamWhereItWas) {
  const std::string token = begin();
  ASSERT_TRUE(append(token, "0", "aa").ok());
  FaultOps ops(Step::Write, ENOSPC);
  // The write of chunk 1 fails with ENOSPC.
  auto failed = append_recovery_chunk(app_.streams(), chunk(token, "1", "bb"), ops);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No space left on device (os error 28)");
  // The failed chunk does not advance the sequence, so 2 is refused and 1 is accepted afterwards.
  EXPECT_EQ(error_of(append(token, "2", "cc")), kSequence);  // index 1 is still the next one
  ASSERT_TRUE(append(token, "1", "bb").ok());
  auto saved = finish_recovery_stream(app_.streams(), token, hash_of("aabb"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(testing::read_file(*saved), "aabb");
}

struct FinishFault {
  std::string label;
  Step step;
  int nth;
  // Whether the whole final file remains after the failure.
  bool final_stays;
};

class RecoveryStreamFinishFaults : public RecoveryStream, public ::testing::WithParamInterface<FinishFault> {};

TEST_P(RecoveryStreamFinishFaults, EndTheStreamAndLeaveOnlyAWholeFinalFile) {
  const std::string token = begin();
  // 100000 bytes split at MAX_CHUNK_BYTES into two chunks. With the 65536-byte limit in the chunk
  // test's name, that is 65536 and then 34464.
  const std::string body(100000, 'z');
  ASSERT_TRUE(append(token, "0", body.substr(0, MAX_CHUNK_BYTES)).ok());
  ASSERT_TRUE(append(token, "1", body.substr(MAX_CHUNK_BYTES)).ok());
  FaultOps ops(GetParam().step, EIO, GetParam().nth);
  auto result = finish_recovery_stream(app_.streams(), token, hash_of(body), ops);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Input/output error (os error 5)");
  // Whatever step fails, the stream is dropped and no dot-named temporary remains.
  EXPECT_TRUE(app_.streams().streams.empty());
  EXPECT_TRUE(testing::dot_names_in(dir()).empty());
  const auto names = testing::names_in(dir());
  ASSERT_EQ(names.size(), GetParam().final_stays ? 1u : 0u);
  if (GetParam().final_stays) {
    EXPECT_EQ(testing::read_file(dir() / names.front()), body);
  }
}

// A failure up to and including the link leaves no final file. A failure at the unlink or at
// either directory step comes after the final file exists, so that whole file stays. The readback
// fault hits the second read call.
INSTANTIATE_TEST_SUITE_P(Steps, RecoveryStreamFinishFaults,
                         ::testing::Values(FinishFault{"sync", Step::SyncFile, 1, false},
                                           FinishFault{"open_readback", Step::OpenRead, 1, false},
                                           FinishFault{"readback", Step::Read, 2, false},
                                           FinishFault{"link", Step::Link, 1, false},
                                           FinishFault{"unlink", Step::Unlink, 1, true},
                                           FinishFault{"open_directory", Step::OpenDir, 1, true},
                                           FinishFault{"sync_directory", Step::SyncDir, 1, true}),
                         [](const auto& info) { return info.param.label; });

TEST_F(RecoveryStream, BeginThatCannotCreateItsTemporaryOpensNothing) {
  // The CreateFile step fails with EMFILE.
  FaultOps ops(Step::CreateFile, EMFILE);
  auto result = begin_recovery_stream(app_, app_.streams(), "copy.json", ops);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Too many open files (os error 24)");
  EXPECT_TRUE(app_.streams().streams.empty());
  // The directory is made before the temporary, so it remains even though begin failed.
  EXPECT_EQ(testing::mode_of(dir()), 0700u);  // the directory made stays
}

TEST_F(RecoveryStream, TheFourCommandsThroughTheRouter) {
  HostContext host = app_.host();
  const CommandTable router{exports::command_rows()};
  auto begun = router.route(testing::json_request("export_recovery_begin", {{"filename", "routed.json"}}), host);
  ASSERT_TRUE(begun && begun->ok()) << (begun ? begun->error() : "not routed");
  // Begin answers with the token as a JSON string.
  const std::string token = (*begun)->value().get<std::string>();
  auto appended = router.route(chunk(token, "0", "{}"), host);
  ASSERT_TRUE(appended && appended->ok()) << appended->error();
  EXPECT_TRUE((*appended)->value().is_null());
  auto finished =
      router.route(testing::json_request("export_recovery_finish", {{"token", token}, {"hash", hash_of("{}")}}), host);
  ASSERT_TRUE(finished && finished->ok()) << finished->error();
  // Finish answers with the saved path.
  EXPECT_EQ(testing::read_file((*finished)->value().get<std::string>()), "{}");
  // Aborting a finished token still succeeds and answers null.
  auto aborted = router.route(testing::json_request("export_recovery_abort", {{"token", token}}), host);
  ASSERT_TRUE(aborted && aborted->ok());
  EXPECT_TRUE((*aborted)->value().is_null());
  // A non-string filename fails argument parsing in the router, before begin runs.
  auto unnamed = router.route(testing::json_request("export_recovery_begin", {{"filename", 7}}), host);
  ASSERT_TRUE(unnamed && !unnamed->ok());
  EXPECT_TRUE(unnamed->error().starts_with("invalid args `filename` for command `export_recovery_begin`: "));
}

}  // namespace
}  // namespace halvane
