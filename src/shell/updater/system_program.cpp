/*
 * Finds system tools by absolute path in a fixed list of folders and runs one to its end through
 * GSubprocess, collecting its standard output and standard error as text. A status other than 0
 * becomes a failure that carries the trimmed error text.
 */
#include "shell/updater/system_program.h"

#include <gio/gio.h>
#include <unistd.h>

#include "base/glib_ptr.h"

namespace halvane::updater {

const std::vector<std::filesystem::path>& system_folders() {
  // Built once on the first call; the order sets which copy wins, so /usr/bin comes before /bin
  // when both hold the tool.
  static const std::vector<std::filesystem::path> folders{"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  return folders;
}

std::string find_system_program(std::string_view name, const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    const std::filesystem::path candidate = folder / name;
    // Both tests are needed: access() alone would accept an executable folder. A regular file that
    // this process may not execute is passed over, and the search goes on.
    if (g_file_test(candidate.c_str(), G_FILE_TEST_IS_REGULAR) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return "";
}

Outcome<std::string> run_for_output(const std::vector<std::string>& argv, GCancellable* cancellable) {
  std::vector<const gchar*> args;
  for (const auto& arg : argv) args.push_back(arg.c_str());
  // g_subprocess_newv wants a NULL-terminated array; the pointers are only valid while `argv`
  // lives, which covers the call.
  args.push_back(nullptr);
  GError* raw = nullptr;
  ObjectPtr<GSubprocess> process(g_subprocess_newv(
      args.data(), static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
      &raw));
  ErrorPtr error(raw);
  if (!process) return fail(argv[0] + " could not start: " + message_or(error, "no detail"));
  gchar* out = nullptr;
  gchar* err = nullptr;
  raw = nullptr;
  // Reads both pipes together until the program ends, so a full error pipe cannot stall it while
  // its output is read.
  const bool finished = g_subprocess_communicate_utf8(process.get(), nullptr, cancellable, &out, &err, &raw);
  GCharPtr output(out), errors(err);
  ErrorPtr wait_error(raw);
  if (!finished) {
    // On cancellation the child is killed rather than left running.
    g_subprocess_force_exit(process.get());
    return fail(argv[0] + " did not finish: " + message_or(wait_error, "no detail"));
  }
  if (!g_subprocess_get_successful(process.get())) {
    std::string detail = errors ? errors.get() : "";
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    // Trailing newlines and spaces are trimmed, e.g. "no such file\n" gives "failed: no such
    // file".
    return fail(argv[0] + " failed" + (detail.empty() ? std::string() : ": " + detail));
  }
  return std::string(output ? output.get() : "");
}

}  // namespace halvane::updater
