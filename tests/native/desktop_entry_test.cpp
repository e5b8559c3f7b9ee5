// The desktop entry that registers the URL scheme.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "shell/desktop_entry.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

// Each expected value shows the two escaping layers: the path goes inside double quotes, `"`, `$`,
// backtick and backslash get a backslash that is itself doubled for the key file's own unescaping,
// `%` becomes `%%` so it is not read as a field code, and a newline becomes the key file escape
// `\n`. For example, `/a"b/x` is written as `"/a\\"b/x" %u`, which the key file reads back as
// `"/a\"b/x" %u`.
TEST(DesktopEntry, ExecQuotesEveryCharacterThatCouldChangeTheCommand) {
  struct Case {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/usr/bin/halvane_desktop", "\"/usr/bin/halvane_desktop\" %u"},
      {"/opt/my apps/halvane", "\"/opt/my apps/halvane\" %u"},
      {"/a\"b/x", "\"/a\\\\\"b/x\" %u"},
      {"/a$HOME/x", "\"/a\\\\$HOME/x\" %u"},
      {"/a`id`/x", "\"/a\\\\`id\\\\`/x\" %u"},
      {"/a\\b/x", "\"/a\\\\\\\\b/x\" %u"},
      {"/100%/x", "\"/100%%/x\" %u"},
      {"/a\nb/x", "\"/a\\nb/x\" %u"},
  };
  // Streaming the program into the failure message shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.program), c.exec) << c.program;
}

// What a desktop would run: the key file's string unescaping, then the Exec
// rules' argument parsing, must give back the program path itself.
TEST(DesktopEntry, ExecParsesBackToTheProgramPath) {
  // Each path carries something the quoting must survive: a space, every shell-special character,
  // a literal `%u` that must not become a field code, and a newline.
  for (const char* program : {"/opt/a b/x", "/a\"b$c`d\\e/x", "/p%u/x", "/multi\nline/x"}) {
    testing::TempDir dir;
    const auto file = dir.path() / "x.desktop";
    ASSERT_TRUE(write_desktop_entry(file, "Halvane", program, "halvane").ok());
    GKeyFile* entry = g_key_file_new();
    // The entry is loaded through GKeyFile so that its string unescaping (`\\` to `\`, `\n` to a
    // newline) runs exactly as it would on a desktop.
    ASSERT_TRUE(g_key_file_load_from_file(entry, file.c_str(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(entry, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    std::string command = exec;
    g_free(exec);
    g_key_file_free(entry);
    // Field codes: "%%" is a literal "%", "%u" the link (dropped here).
    std::string expanded;
    // A `%` with a byte after it consumes both bytes, and only `%%` puts anything back. Every
    // other field code, such as `%u`, is dropped. For example, `"/p%%u/x" %u` becomes `"/p%u/x" `
    // with a trailing space. A lone `%` at the very end fails the bounds check and is copied as it
    // is.
    for (std::size_t i = 0; i < command.size(); ++i) {
      if (command[i] == '%' && i + 1 < command.size()) {
        if (command[i + 1] == '%') expanded += '%';
        ++i;
      } else {
        expanded += command[i];
      }
    }
    gint argc = 0;
    gchar** argv = nullptr;
    // Shell-style parsing removes the double quotes and the backslash escapes inside them, turning
    // the quoted text back into one argument.
    ASSERT_TRUE(g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) << expanded;
    // The space left where `%u` was dropped adds no argument. The quoted path, spaces included,
    // must come back as exactly one argument.
    EXPECT_EQ(argc, 1);
    EXPECT_STREQ(argv[0], program);
    g_strfreev(argv);
  }
}

TEST(DesktopEntry, NewEntryHasExactlyTheLinesAndTheUsualMode) {
  testing::TempDir dir;
  const auto file = dir.path() / "halvane_desktop-handler.desktop";
  // The umask is pinned so the expected 0644 does not depend on the environment, and it is put
  // back straight after the write so later tests keep their own.
  const mode_t mask = umask(022);
  auto result = write_desktop_entry(file, "Halvane", "/usr/bin/halvane_desktop", "halvane");
  umask(mask);
  ASSERT_TRUE(result.ok());
  // The file did not exist before, so the write reports Created rather than Updated.
  EXPECT_EQ(*result, EntryUpdate::Created);
  // The whole file is compared, so both the set of keys and their order are fixed.
  EXPECT_EQ(testing::read_file(file),
            "[Desktop Entry]\nType=Application\nName=Halvane\nExec=\"/usr/bin/halvane_desktop\" %u\n"
            "Terminal=false\nMimeType=x-scheme-handler/halvane\nNoDisplay=true\n");
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // Masking with 0777 drops the file-type bits and keeps only the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(DesktopEntry, ExistingEntryIsUpdatedOnlyWhenSomethingChanged) {
  testing::TempDir dir;
  const auto file = dir.path() / "h.desktop";
  ASSERT_TRUE(write_desktop_entry(file, "Halvane", "/usr/bin/h", "halvane").ok());
  // A second write with the same arguments finds nothing to change.
  EXPECT_EQ(*write_desktop_entry(file, "Halvane", "/usr/bin/h", "halvane"), EntryUpdate::Unchanged);

  // This entry was written by someone else. It has its own Name, an old Exec, another MIME type
  // and an extra key.
  std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=Mine\nExec=/old %u\nMimeType=text/plain;\nX-Keep=1\n";
  // Only the Exec value and the scheme are brought into line. The scheme is appended to the
  // existing MimeType list with a closing `;`, while Name and X-Keep stay as they were.
  EXPECT_EQ(*write_desktop_entry(file, "Halvane", "/usr/bin/h", "halvane"), EntryUpdate::Updated);
  const std::string updated = testing::read_file(file);
  EXPECT_NE(updated.find("MimeType=text/plain;x-scheme-handler/halvane;"), std::string::npos) << updated;
  EXPECT_NE(updated.find("Exec=\"/usr/bin/h\" %u"), std::string::npos) << updated;
  EXPECT_NE(updated.find("X-Keep=1"), std::string::npos);
  EXPECT_NE(updated.find("Name=Mine"), std::string::npos);
  // After an update the entry already matches, so writing again reports Unchanged.
  EXPECT_EQ(*write_desktop_entry(file, "Halvane", "/usr/bin/h", "halvane"), EntryUpdate::Unchanged);

  // Readable files it cannot or must not update stay byte for byte.
  for (const char* kept :
       {"[Other Section]\nKey=1\n", "[Desktop Entry]\nType=Application\nExec=/mine %u\na line without an equals sign\n",
        "not a key file at all", "\xff\xfe[Desktop Entry]\n", ""}) {
    // The file is opened in binary mode with truncation, so the stored bytes are exactly the
    // case's bytes, including the non-UTF-8 prefix and the empty file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << kept;
    EXPECT_EQ(*write_desktop_entry(file, "Halvane", "/usr/bin/h", "halvane"), EntryUpdate::LeftAlone) << kept;
    // LeftAlone also means untouched: the content is compared byte for byte with what was written.
    EXPECT_EQ(testing::read_file(file), kept);
  }
}

// The outcome of a tool, with the main context run until it arrives.
Status tool_outcome(const std::vector<std::string>& argv) {
  // The optional stays empty until the callback runs.
  std::optional<Status> outcome;
  // The callback arrives through the main context, so the loop below blocks in one iteration after
  // another until it has set the outcome.
  run_tool(argv, [&outcome](Status status) { outcome = std::move(status); });
  while (!outcome) g_main_context_iteration(nullptr, TRUE);
  return *outcome;
}

TEST(DesktopEntry, ToolsRunFromAnArgumentVector) {
  EXPECT_TRUE(tool_outcome({"true"}).ok());
  EXPECT_EQ(tool_outcome({"sh", "-c", "exit 3"}).error(), "sh exited with status 3");
  // A tool ended by a signal has no exit status, and the error text reports it as -1.
  EXPECT_EQ(tool_outcome({"sh", "-c", "kill -TERM $$"}).error(), "sh exited with status -1");
  auto missing = tool_outcome({"halvane-no-such-tool"});
  ASSERT_FALSE(missing.ok());
  // `rfind(prefix, 0) == 0` is a starts-with test, because the system's reason follows the fixed
  // prefix.
  EXPECT_EQ(missing.error().rfind("could not run halvane-no-such-tool: ", 0), 0u) << missing.error();
  // An argument is passed as it is, never read by a shell.
  testing::TempDir dir;
  const auto marker = dir.path() / "ran";
  // If this argument were read by a shell, the `;` would start a `touch` that creates the marker.
  // Its absence shows the argument reached `true` as a plain string.
  EXPECT_TRUE(tool_outcome({"true", "; touch " + marker.string()}).ok());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The caller's loop goes on while a tool runs: the answer comes from the loop.
TEST(DesktopEntry, ToolsAnswerFromTheMainLoopWhileItRuns) {
  testing::TempDir dir;
  const auto release = dir.path() / "release";
  bool answered = false;
  // Under `sh -c`, the argument after the script becomes `$0`. The script polls every 10 ms until
  // the release file exists, so the tool keeps running until the test allows it to exit.
  run_tool({"sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done", release.string()}, [&answered](Status status) {
    EXPECT_TRUE(status.ok()) << status.error();
    answered = true;
  });
  // run_tool returns before the tool finishes, and the callback has not yet run.
  EXPECT_FALSE(answered);
  int turns = 0;
  // Five non-blocking turns of the loop dispatch whatever is ready. The tool is still waiting, so
  // no answer can have arrived yet.
  for (; turns < 5; ++turns) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(answered);
  // Creating the release file lets the script exit. The blocking loop then runs until the callback
  // has been dispatched.
  testing::write_file(release, "");
  while (!answered) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace
}  // namespace halvane
