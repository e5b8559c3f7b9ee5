// Save-as and copy to a chosen path, and which files count as saved recovery
// copies: real files and links in temporary folders.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "commands/router.h"
#include "export/chosen_paths.h"
#include "export/command_rows.h"
#include "export/export_text.h"
#include "export/recovery_copy.h"
#include "export/recovery_names.h"
#include "export/recovery_stream.h"
#include "export/save_as.h"
#include "support/export_support.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

using namespace std::string_literals;
using testing::FaultOps;
using Step = testing::FaultOps::Step;

// Error text for a save or copy whose path was not first passed to remember_chosen_save_path. The
// router test, the refusal table and the copy cases all compare against it.
const std::string kNotChosen = "the export path was not chosen in the save dialog; nothing was written";
// Expected by RecoveryCopyPath when a regular .json file sits outside the recovery directory
// itself, whether in a subfolder or in another folder.
const std::string kOnlyOurs = "only this app's saved recovery copies can be revealed";

// As the interface encodes a component.
std::string encode(std::string_view text) {
  // Percent-encodes every byte except ASCII letters, digits and "-_.~", writing the high and low
  // nibble as upper-case hex digits. For example, a space (0x20) gives c >> 4 = 2 and c & 0x0F =
  // 0, so it becomes "%20", and "/" (0x2F) becomes "%2F".
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps bytes of 0x80 and above non-negative, both for std::isalnum
  // and for the nibble indexes into kDigits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0F];
    }
  }
  return out;
}

// The body is sent raw. The x-path header is added only when a value is given, so passing nullopt
// exercises the missing-header refusal.
CommandRequest save_request(std::string_view body, std::optional<std::string> x_path) {
  auto request = testing::raw_request("export_save", testing::bytes_of(body));
  if (x_path) request.headers.add("x-path", *x_path);
  return request;
}

// Tests save into elsewhere_, a temporary folder apart from the app's data directory. That is why
// checks on its names see only the files the test made and any leftovers the code under test
// produced.
class SaveAs : public ::testing::Test {
 protected:
  // A recovery copy saved the way the interface saves one.
  std::filesystem::path saved_copy(std::string_view body = R"({"saved":true})") {
    // The request is built the way the interface saves a recovery copy: raw body, with the file
    // name carried in x-filename.
    auto request = testing::raw_request("export_recovery_copy", testing::bytes_of(body), {{"x-filename", "copy.json"}});
    auto saved = save_recovery_copy(app_, request);
    EXPECT_TRUE(saved.ok()) << saved.error();
    // Returns an empty path on failure so the test reaches its own assertions after the EXPECT has
    // reported the error.
    return saved.ok() ? std::filesystem::path(*saved) : std::filesystem::path();
  }
  // Only names the directory; it does not create it. WithoutARecoveryDirectoryNothingCountsAsSaved
  // relies on it being absent until a copy is saved.
  std::filesystem::path recovery() { return app_.data_dir() / "recovery-exports"; }
  // Defaults to the real filesystem. Tests pass a FaultOps to fail one step or to record the paths
  // that are created.
  Status copy(const std::filesystem::path& source, const std::string& destination, FileOps& ops = system_file_ops()) {
    return copy_recovery_export(app_, source.string(), destination, ops);
  }
  // Remembers the path and returns it as a string, so one call both grants the write and supplies
  // the destination argument. Each call grants one write.
  std::string chosen(const std::filesystem::path& path) {
    remember_chosen_save_path(path.string());
    return path.string();
  }

  testing::ExportApp app_;
  testing::TempDir elsewhere_;
};

// A remembered path is matched byte for byte, with no normalising of doubled slashes or letter
// case. Each remember grants one take, so remembering twice allows exactly two takes.
TEST(ChosenSavePaths, EachChoiceServesOneWriteOfExactlyThatPath) {
  // Nothing has been remembered yet, so even the first take fails.
  EXPECT_FALSE(take_chosen_save_path("/chosen/never.json"));
  remember_chosen_save_path("/chosen/a.json");
  remember_chosen_save_path("/chosen/a.json");
  EXPECT_FALSE(take_chosen_save_path("/chosen//a.json"));
  EXPECT_FALSE(take_chosen_save_path("/chosen/A.json"));
  // The s suffix keeps the trailing NUL inside the std::string. That makes it a different path
  // from the one remembered, so the take fails.
  EXPECT_FALSE(take_chosen_save_path("/chosen/a.json\0"s));
  EXPECT_TRUE(take_chosen_save_path("/chosen/a.json"));
  EXPECT_TRUE(take_chosen_save_path("/chosen/a.json"));
  // Both grants are used up by now.
  EXPECT_FALSE(take_chosen_save_path("/chosen/a.json"));
}

TEST_F(SaveAs, SaveWritesTheBodyToTheChosenPathThroughTheRouter) {
  // The space in the name makes encode produce "%20", so the route has to decode the header to
  // reach the chosen path.
  const auto destination = elsewhere_.path() / "notes march.json";
  chosen(destination);
  HostContext host = app_.host();
  auto result =
      CommandTable{exports::command_rows()}.route(save_request("{\"a\":1}", encode(destination.string())), host);
  // route yields nothing for an unknown command, which is why it is tested before the inner result
  // is read.
  ASSERT_TRUE(result && result->ok()) << result->error();
  EXPECT_TRUE((*result)->value().is_null());
  EXPECT_EQ(testing::read_file(destination), "{\"a\":1}");
  // A newly created destination gets the ordinary mode for a new file. With a umask of 022, for
  // example, that is 0666 & ~022 = 0644.
  EXPECT_EQ(testing::mode_of(destination), 0666u & ~testing::current_umask());
  // Save goes through a dot-named temporary; none may be left after success.
  EXPECT_TRUE(testing::dot_names_in(elsewhere_.path()).empty());

  // The choice is used up.
  auto again = save_export(save_request("{\"b\":2}", encode(destination.string())));
  // No new choice was remembered, so the second save is refused and the first content stays.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kNotChosen);
  EXPECT_EQ(testing::read_file(destination), "{\"a\":1}");
}

TEST_F(SaveAs, SaveReplacesAnExistingFileWholeAndAFailureLeavesItAsItWas) {
  const auto destination = elsewhere_.path() / "backup.json";
  // The old content is longer than the new, so a partial in-place overwrite would leave old bytes
  // visible.
  testing::write_file(destination, "the old content, longer than the new");
  // Whichever step fails, the error carries the OS text and errno, the destination keeps its old
  // bytes, and no temporary is left behind.
  for (Step step : {Step::Chmod, Step::Write, Step::SyncFile, Step::Rename}) {
    FaultOps ops(step, ENOSPC);
    // A fresh choice is remembered on every round before the save is tried.
    auto failed = save_export(save_request("{}", chosen(destination)), ops);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "No space left on device (os error 28)");
    EXPECT_EQ(testing::read_file(destination), "the old content, longer than the new");
    EXPECT_TRUE(testing::dot_names_in(elsewhere_.path()).empty());
  }
  // With real file operations the same save then succeeds and replaces the file whole.
  ASSERT_TRUE(save_export(save_request("{}", chosen(destination))).ok());
  EXPECT_EQ(testing::read_file(destination), "{}");
}

TEST_F(SaveAs, SaveOverAnExistingFileKeepsItsPermissionBits) {
  const auto destination = elsewhere_.path() / "workspace.json";
  // Includes 0444: the read-only file is still replaced, and the new file carries 0444 too.
  for (mode_t mode : {0600u, 0640u, 0444u}) {
    testing::write_file(destination, "old");
    std::filesystem::permissions(destination, static_cast<std::filesystem::perms>(mode));
    ASSERT_TRUE(save_export(save_request("{\"whole\":true}", chosen(destination))).ok());
    EXPECT_EQ(testing::read_file(destination), "{\"whole\":true}");
    EXPECT_EQ(testing::mode_of(destination), mode);
  }
}

// A link at the chosen path stays a link; the file it names is the one replaced.
TEST_F(SaveAs, SaveThroughALinkReplacesTheFileItNames) {
  // Builds a two-step chain, link.json -> hop.json -> real/target.json. The relative target of
  // hop.json resolves against folder.
  const auto folder = elsewhere_.path();
  std::filesystem::create_directory(folder / "real");
  const auto target = folder / "real" / "target.json";
  testing::write_file(target, "old");
  std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::create_symlink("real/target.json", folder / "hop.json");
  std::filesystem::create_symlink(folder / "hop.json", folder / "link.json");

  ASSERT_TRUE(save_export(save_request("[1]", chosen(folder / "link.json"))).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.json"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "hop.json"));
  EXPECT_EQ(testing::read_file(target), "[1]");
  // The bits of the final target, not those of either link, are carried over to the new file.
  EXPECT_EQ(testing::mode_of(target), 0600u);
  EXPECT_TRUE(testing::dot_names_in(folder).empty());
  // Both folders are checked, so no temporary may remain either beside the link or beside the
  // resolved target.
  EXPECT_TRUE(testing::dot_names_in(folder / "real").empty());

  // A link to a file not there yet makes that file.
  std::filesystem::create_symlink("real/new.json", folder / "dangling.json");
  // dangling.json points at real/new.json, which does not exist yet.
  ASSERT_TRUE(save_export(save_request("[2]", chosen(folder / "dangling.json"))).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "dangling.json"));
  // The file is made at the link's target, and the link itself is left in place.
  EXPECT_EQ(testing::read_file(folder / "real" / "new.json"), "[2]");

  // A loop of links is refused and writes nothing.
  std::filesystem::create_symlink("loop-b.json", folder / "loop-a.json");
  // loop-a.json and loop-b.json point at each other, so resolving either never ends.
  std::filesystem::create_symlink("loop-a.json", folder / "loop-b.json");
  auto looped = save_export(save_request("[3]", chosen(folder / "loop-a.json")));
  ASSERT_FALSE(looped.ok());
  // ELOOP from the OS is passed through as the error text.
  EXPECT_EQ(looped.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(testing::dot_names_in(folder).empty());
}

// The numbers start at 0 in every run, so a temporary a crash left behind is
// met again by a later run: it is passed over and left alone.
TEST_F(SaveAs, SavePassesOverATemporaryNameThatIsTaken) {
  const auto destination = elsewhere_.path() / "backup.json";
  // Temporaries are named ".<destination name>-<number>.partial" in the destination's folder.
  const auto leftover = [&](std::uint64_t number) {
    return elsewhere_.path() / (".backup.json-" + std::to_string(number) + ".partial");
  };
  // RECOVERY_SEQUENCE is a shared counter. Reading it just before the save gives the number the
  // save tries first.
  const std::uint64_t next = RECOVERY_SEQUENCE.load();
  // Occupies that first number, as a temporary left behind by a crash would.
  testing::write_file(leftover(next), "left by a crash");
  ASSERT_TRUE(save_export(save_request("{}", chosen(destination))).ok());
  EXPECT_EQ(testing::read_file(destination), "{}");
  // The taken name is skipped, and its content is neither removed nor overwritten.
  EXPECT_EQ(testing::read_file(leftover(next)), "left by a crash");

  // Not without end: a hundred taken names in a row fail the save.
  const std::uint64_t first = RECOVERY_SEQUENCE.load();
  // The first save advanced the counter, so this plants the next 100 numbers in a row, first
  // through first + 99.
  for (std::uint64_t n = first; n < first + 100; ++n) testing::write_file(leftover(n), "taken");
  auto blocked = save_export(save_request("[]", chosen(destination)));
  ASSERT_FALSE(blocked.ok());
  // When all 100 tries find the name taken, EEXIST from the last try is the answer.
  EXPECT_EQ(blocked.error(), "File exists (os error 17)");
  EXPECT_EQ(testing::read_file(destination), "{}");
  // 101 means the 1 leftover from earlier plus the 100 planted. The blocked save removed none of
  // them and left no temporary of its own.
  EXPECT_EQ(testing::dot_names_in(elsewhere_.path()).size(), 101u);
}

TEST_F(SaveAs, SaveWritesThroughANumberedTemporaryBesideTheDestination) {
  // The upper-case ".JSON" extension is accepted, and the temporary keeps the name's case.
  const auto destination = elsewhere_.path() / "backup.JSON";
  // A FaultOps built with no step fails nothing; it only records each created path.
  FaultOps ops;
  const std::uint64_t number = RECOVERY_SEQUENCE.load();
  ASSERT_TRUE(save_export(save_request("[]", chosen(destination)), ops).ok());
  // Exactly one file is created, so the first number tried was free and no extra file appeared.
  ASSERT_EQ(ops.created.size(), 1u);
  EXPECT_EQ(ops.created.front(),
            (elsewhere_.path() / (".backup.JSON-" + std::to_string(number) + ".partial")).string());
}

struct SaveRefusal {
  std::string label;
  std::optional<std::string> x_path;  // "{dir}" stands for the test's folder, already encoded
  // When false, the request gets a JSON body instead, and the header is added afterwards.
  bool raw_body;
  // When true, the decoded header is remembered before the save, so only the path check itself can
  // refuse it.
  bool choose;
  std::string expected;
};

class SaveAsRefusals : public SaveAs, public ::testing::WithParamInterface<SaveRefusal> {};

TEST_P(SaveAsRefusals, AnswerTheirTextAndWriteNothing) {
  const auto& refusal = GetParam();
  std::optional<std::string> header = refusal.x_path;
  // Replaces the 5-character "{dir}" with the encoded folder, giving for example "<encoded
  // folder>%2Fa.json".
  if (header && header->starts_with("{dir}")) header->replace(0, 5, encode(elsewhere_.path().string()));
  // The decoded form is remembered because that is the path the save compares against the chosen
  // ones.
  if (refusal.choose && header) remember_chosen_save_path(percent_decode(*header));
  CommandRequest request = refusal.raw_body ? save_request("{}", header) : testing::json_request("export_save", {});
  if (!refusal.raw_body && header) request.headers.add("x-path", *header);
  auto result = save_export(request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), refusal.expected);
  // The whole folder must stay empty, not just free of dotfiles.
  EXPECT_TRUE(testing::names_in(elsewhere_.path()).empty());
}

// A header holding a raw byte above 0x7F gets the same text as no header at all. A %00 anywhere,
// even before ".json", is refused as naming no file before the extension is looked at. The folder
// itself and a path ending in "/" fail the .json check.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveAsRefusals,
    ::testing::Values(
        SaveRefusal{"missing", std::nullopt, true, true, "missing x-path header"},
        SaveRefusal{"high_byte", "{dir}%2Fa.json\xC3\xA9", true, true, "missing x-path header"},
        SaveRefusal{"empty", "", true, true, "the export path names no file"},
        SaveRefusal{"folder", "{dir}", true, true, "an export can only be written to a .json file"},
        SaveRefusal{"folder_with_slash", "{dir}%2Fsub%2F", true, true, "an export can only be written to a .json file"},
        SaveRefusal{"dotfile", "{dir}%2F.backup.json", true, true, "an export cannot be written to a dotfile"},
        SaveRefusal{"text_file", "{dir}%2Fbackup.txt", true, true, "an export can only be written to a .json file"},
        SaveRefusal{"nul", "{dir}%2Fa%00.json", true, true, "the export path names no file"},
        SaveRefusal{"nul_before_extension", "{dir}%2Fa.json%00.txt", true, true, "the export path names no file"},
        SaveRefusal{"json_body", "{dir}%2Fa.json", false, true, "expected a raw body"},
        SaveRefusal{"not_chosen", "{dir}%2Fa.json", true, false, kNotChosen}),
    [](const auto& info) { return info.param.label; });

TEST_F(SaveAs, CopyPutsAProvenCopyAtTheChosenPath) {
  const auto source = saved_copy();
  const auto destination = elsewhere_.path() / "backup.JSON";
  FaultOps ops;
  // The counter is read before the first copy; the later reading at "next" must be larger, so the
  // routed copy used up at least one number.
  const std::uint64_t number = RECOVERY_SEQUENCE.load();
  HostContext host = app_.host();
  chosen(destination);
  auto result = CommandTable{exports::command_rows()}.route(
      testing::json_request("export_copy_recovery",
                            {{"source", source.string()}, {"destination", destination.string()}}),
      host);
  ASSERT_TRUE(result && result->ok()) << result->error();
  EXPECT_TRUE((*result)->value().is_null());
  EXPECT_EQ(testing::read_file(destination), R"({"saved":true})");
  EXPECT_TRUE(testing::dot_names_in(elsewhere_.path()).empty());
  // Copying leaves the recovery copy in place.
  EXPECT_TRUE(std::filesystem::exists(source));

  // Onto an existing file: replaced whole, through ".<name>-<number>.partial".
  testing::write_file(destination, std::string(1000, 'o'));
  const std::uint64_t next = RECOVERY_SEQUENCE.load();
  // Passing ops records the temporary that was created, so its name can be checked below.
  ASSERT_TRUE(copy(source, chosen(destination), ops).ok());
  EXPECT_EQ(testing::read_file(destination), R"({"saved":true})");
  ASSERT_FALSE(ops.created.empty());
  EXPECT_EQ(ops.created.front(), (elsewhere_.path() / (".backup.JSON-" + std::to_string(next) + ".partial")).string());
  EXPECT_GT(next, number);
}

TEST_F(SaveAs, CopyRefusesDestinationsBeforeCreatingAnything) {
  const auto source = saved_copy();
  struct Case {
    std::string destination;
    bool choose;
    std::string expected;
  };
  const std::string folder = elsewhere_.path().string();
  // The "s" literal keeps the NUL inside the destination string. A trailing "/" names the folder,
  // which fails the .json check.
  for (const Case& c : {Case{folder + "/backup.txt", true, "an export can only be written to a .json file"},
                        Case{folder + "/.backup.json", true, "an export cannot be written to a dotfile"},
                        Case{folder + "/a\0.json"s, true, "the export path names no file"},
                        Case{folder + "/", true, "an export can only be written to a .json file"},
                        Case{folder + "/backup.json", false, kNotChosen}}) {
    // The last case skips remembering, so it is refused as not chosen.
    if (c.choose) remember_chosen_save_path(c.destination);
    auto result = copy(source, c.destination);
    ASSERT_FALSE(result.ok()) << c.destination;
    EXPECT_EQ(result.error(), c.expected) << c.destination;
    // Every refusal happens before anything is created in the folder.
    EXPECT_TRUE(testing::names_in(elsewhere_.path()).empty());
  }
}

TEST_F(SaveAs, AFailedCopyLeavesTheDestinationAsItWas) {
  const auto source = saved_copy();
  const auto destination = elsewhere_.path() / "backup.json";
  testing::write_file(destination, "before");
  struct Case {
    FaultOps ops;
    std::string expected;
  };
  // Reads: the copy itself (2 calls), then the source's hash (2), then the copy's (2).
  std::vector<Case> cases;
  // The third argument is which call of that step fails. Going by the count above, Read 1 is the
  // copy's read, Read 3 the source's hash and Read 5 the copy's hash.
  cases.push_back({FaultOps(Step::OpenRead, EACCES, 1), "Permission denied (os error 13)"});
  cases.push_back({FaultOps(Step::Read, EIO, 1), "Input/output error (os error 5)"});
  cases.push_back({FaultOps(Step::Write, ENOSPC, 1), "No space left on device (os error 28)"});
  cases.push_back({FaultOps(Step::SyncFile, EIO, 1), "Input/output error (os error 5)"});
  cases.push_back({FaultOps(Step::Read, EIO, 3), "Input/output error (os error 5)"});
  cases.push_back({FaultOps(Step::Read, EIO, 5), "Input/output error (os error 5)"});
  // EXDEV on the final rename still leaves the old destination in place.
  cases.push_back({FaultOps(Step::Rename, EXDEV, 1), "Invalid cross-device link (os error 18)"});
  // Changes the data returned by the third read, which is the first read of the source's hash, so
  // the two hashes differ.
  cases.push_back({FaultOps::corrupting_read(3), "recovery copy readback did not match"});
  for (auto& c : cases) {
    // A new choice is remembered on each round.
    auto result = copy(source, chosen(destination), c.ops);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(testing::read_file(destination), "before");
    // Only backup.json remains, so the temporary of every failed round was removed.
    EXPECT_EQ(testing::names_in(elsewhere_.path()), std::vector<std::string>{"backup.json"});
  }
}

TEST_F(SaveAs, CopyWhoseTemporaryNameIsTakenRemovesNothingAndTakesTheNextNumber) {
  const auto source = saved_copy();
  const auto destination = elsewhere_.path() / "backup.json";
  // The number the copy will try first, which is taken in advance by a file the copy did not make.
  const auto taken = elsewhere_.path() / (".backup.json-" + std::to_string(RECOVERY_SEQUENCE.load()) + ".partial");
  testing::write_file(taken, "not ours");
  ASSERT_TRUE(copy(source, chosen(destination)).ok());
  // The copy moves on to the next number and leaves the taken file untouched.
  EXPECT_EQ(testing::read_file(taken), "not ours");
  EXPECT_EQ(testing::read_file(destination), R"({"saved":true})");
}

TEST_F(SaveAs, CopyOntoALinkOrAPrivateFileReplacesTheFileAndKeepsItsBits) {
  const auto source = saved_copy();
  const auto target = elsewhere_.path() / "target.json";
  testing::write_file(target, "old");
  std::filesystem::permissions(target, static_cast<std::filesystem::perms>(0640));
  // A relative link beside its target; the copy must write through it.
  std::filesystem::create_symlink("target.json", elsewhere_.path() / "link.json");
  ASSERT_TRUE(copy(source, chosen(elsewhere_.path() / "link.json")).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(elsewhere_.path() / "link.json"));
  EXPECT_EQ(testing::read_file(target), R"({"saved":true})");
  // The target's 0640 bits survive being replaced.
  EXPECT_EQ(testing::mode_of(target), 0640u);
}

struct CandidateCase {
  std::string label;
  std::string expected;  // empty: accepted
};

// Each parameter names a candidate path. The test checks both recovery_copy_path and the copy
// command against the same expected text.
class RecoveryCopyPath : public SaveAs, public ::testing::WithParamInterface<CandidateCase> {
 protected:
  // The candidate each label names, made on disk as it says.
  std::string candidate(const std::string& label) {
    // Every candidate first saves a real copy, so the recovery directory exists and holds one
    // regular .json file.
    const auto saved = saved_copy();
    const auto other = elsewhere_.path();
    if (label == "saved") return saved.string();
    // Leaves the directory through ".." and comes back in. It resolves to the same saved file and
    // is accepted.
    if (label == "through_parent_dots") return (recovery() / ".." / "recovery-exports" / saved.filename()).string();
    if (label == "directory_through_link") {
      // A directory link elsewhere that points at the recovery directory. It is accepted, since
      // its resolved parent is the recovery directory.
      std::filesystem::create_directory_symlink(recovery(), other / "link-to-recovery");
      return (other / "link-to-recovery" / saved.filename()).string();
    }
    if (label == "link_in_directory") {
      // A file link inside the directory is refused as not a regular file, even though it points
      // at a saved copy.
      std::filesystem::create_symlink(saved, recovery() / "link.json");
      return (recovery() / "link.json").string();
    }
    if (label == "subfolder") {
      std::filesystem::create_directory(recovery() / "sub");
      testing::write_file(recovery() / "sub" / "deeper.json", "{}");
      return (recovery() / "sub" / "deeper.json").string();
    }
    if (label == "copy_elsewhere") {
      // A byte-identical copy outside the directory is still refused, so location is checked and
      // not content.
      std::filesystem::copy_file(saved, other / saved.filename());
      return (other / saved.filename()).string();
    }
    if (label == "folder_named_json") {
      std::filesystem::create_directory(recovery() / "folder.json");
      return (recovery() / "folder.json").string();
    }
    if (label == "missing") return (recovery() / "missing.json").string();
    if (label == "stream_temporary") {
      // The token is used unchecked. The stream's temporary is dot-named, so it is refused as a
      // dotfile.
      auto token = begin_recovery_stream(app_, app_.streams(), "streamed.json");
      return (recovery() / (".streamed-" + *token + ".partial")).string();
    }
    if (label == "text_file") {
      testing::write_file(recovery() / "notes.txt", "");
      return (recovery() / "notes.txt").string();
    }
    // The "s" literal keeps the NUL followed by ".json" on the end of the saved path.
    if (label == "nul") return saved.string() + "\0.json"s;
    // An unknown label gives an empty path.
    return "";
  }
};

TEST_P(RecoveryCopyPath, AcceptsOnlyRegularFilesDirectlyInTheRecoveryDirectory) {
  const std::string path = candidate(GetParam().label);
  // Returns the resolved path on success.
  auto result = recovery_copy_path(system_file_ops(), recovery(), path);
  if (GetParam().expected.empty()) {
    ASSERT_TRUE(result.ok()) << result.error();
    // The canonical form is compared because candidates reach the file through "..", through
    // links, or through both.
    EXPECT_EQ(result->parent_path(), std::filesystem::canonical(recovery()));
    EXPECT_TRUE(std::filesystem::equivalent(*result, path));
    // What passes here is also what the copy command accepts.
    EXPECT_TRUE(copy(path, chosen(elsewhere_.path() / "out.json")).ok());
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), GetParam().expected);
    // The copy command answers the same text, so it applies the same check.
    auto copied = copy(path, chosen(elsewhere_.path() / "out.json"));
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error(), GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryCopyPath,
    ::testing::Values(CandidateCase{"saved", ""}, CandidateCase{"through_parent_dots", ""},
                      CandidateCase{"directory_through_link", ""},
                      CandidateCase{"link_in_directory", "the recovery copy is not a regular file"},
                      CandidateCase{"folder_named_json", "the recovery copy is not a regular file"},
                      CandidateCase{"subfolder", kOnlyOurs}, CandidateCase{"copy_elsewhere", kOnlyOurs},
                      CandidateCase{"missing", "No such file or directory (os error 2)"},
                      CandidateCase{"stream_temporary", "an export cannot be written to a dotfile"},
                      CandidateCase{"text_file", "an export can only be written to a .json file"},
                      CandidateCase{"nul", "the export path names no file"}),
    [](const auto& info) { return info.param.label; });

// The app here has saved nothing, so the recovery directory does not exist. A loose file is
// refused with ENOENT, and the check does not create the directory.
TEST_F(SaveAs, WithoutARecoveryDirectoryNothingCountsAsSaved) {
  const auto outside = elsewhere_.path() / "loose.json";
  testing::write_file(outside, "{}");
  auto result = copy(outside, chosen(elsewhere_.path() / "out.json"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(recovery()));
}

}  // namespace
}  // namespace halvane
