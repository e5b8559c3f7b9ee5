/*
 * Puts a package in place in three ways. replace_image copies the verified file to a temporary
 * beside the image, gives it the image's mode, syncs it and renames it over the image.
 * installer_command picks rpm, apt-get or dpkg by path, and run_installer runs that argument
 * vector and waits for it. install_through_program instead runs pkexec with the package on
 * standard input, and turns its exit status and the last line of its standard error into the
 * message.
 */
#include "shell/updater/install.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/glib_ptr.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace halvane::updater {

namespace {

constexpr std::size_t kChunk = 1 << 16;

// Reads until end of file, retrying reads and writes on EINTR and finishing partial writes; `what`
// prefixes any error.
Status copy_bytes(int from, int to, const std::string& what) {
  char buffer[kChunk];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(what + ": " + os_error_text(errno));
    }
    if (n == 0) return done();
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(to, buffer + written, static_cast<std::size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(what + ": " + os_error_text(errno));
      }
      written += w;
    }
  }
}

}  // namespace

Status replace_image(const std::filesystem::path& verified, const std::filesystem::path& image) {
  // Stat first: a missing image fails before anything is written, and its mode is later copied
  // onto the new bytes.
  struct stat current {};
  if (::stat(image.c_str(), &current) != 0) return fail(image.string() + ": " + os_error_text(errno));
  UniqueFd source(::open(verified.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return fail(verified.string() + ": " + os_error_text(errno));

  // For /opt/x/App the template is /opt/x/.App.update-XXXXXX: hidden and in the image's own
  // folder, so the rename stays on one file system.
  std::string temporary = (image.parent_path() / ("." + image.filename().string() + ".update-XXXXXX")).string();
  // g_mkstemp_full fills in the X's inside temporary's buffer, so the later unlink and rename use
  // the created name.
  UniqueFd target(g_mkstemp_full(temporary.data(), O_WRONLY | O_CLOEXEC, 0600));
  if (!target) return fail("could not write beside " + image.string() + ": " + os_error_text(errno));
  // Each step returns at its first failure; the caller then removes the temporary, leaving the
  // image as it was.
  auto placed = [&]() -> Status {
    HALVANE_CHECK(copy_bytes(source.get(), target.get(), "could not write " + temporary));
    // The mask keeps the permission bits plus setuid, setgid and sticky; fsync puts the bytes on
    // disk before the name can point to them.
    if (::fchmod(target.get(), current.st_mode & 07777) != 0 || ::fsync(target.get()) != 0) {
      return fail("could not write " + temporary + ": " + os_error_text(errno));
    }
    // Close is checked too, so a late write error stops the rename.
    HALVANE_CHECK(target.close());
    if (::rename(temporary.c_str(), image.c_str()) != 0) {
      return fail("could not replace " + image.string() + ": " + os_error_text(errno));
    }
    return done();
  }();
  if (!placed) {
    ::unlink(temporary.c_str());
    return fail(placed.error() + "; the installed version was kept");
  }
  // The rename is durable once the folder is synced; a failure here cannot undo it.
  UniqueFd folder(::open(image.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return done();
}

Outcome<InstallerCommand> installer_command(const std::string& kind, const std::filesystem::path& package,
                                            const std::vector<std::filesystem::path>& folders) {
  if (kind == "rpm") {
    const std::string rpm = find_system_program("rpm", folders);
    if (rpm.empty()) return fail("rpm is not installed, so the update cannot be installed");
    // -U upgrades an installed package, or installs it when absent.
    return InstallerCommand{{rpm, "-U", package.string()}, false};
  }
  if (kind != "deb") return fail("no package installer for " + kind);
  if (const std::string apt = find_system_program("apt-get", folders); !apt.empty()) {
    // --no-remove makes apt-get refuse any plan that would remove a package.
    return InstallerCommand{{apt, "install", "--yes", "--no-remove", package.string()}, false};
  }
  const std::string dpkg = find_system_program("dpkg", folders);
  if (dpkg.empty()) return fail("neither apt-get nor dpkg is installed, so the update cannot be installed");
  // dpkg_only tells the caller the dependencies must be checked first.
  return InstallerCommand{{dpkg, "-i", package.string()}, true};
}

// Standard streams are inherited and no cancellable is passed, so this waits for the installer to
// end.
Status run_installer(const std::vector<std::string>& argv) {
  std::vector<const gchar*> args;
  for (const auto& arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  GError* raw = nullptr;
  ObjectPtr<GSubprocess> process(g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_NONE, &raw));
  ErrorPtr error(raw);
  if (!process) return fail("the package installer could not start: " + message_or(error, "no detail"));
  raw = nullptr;
  const bool waited = g_subprocess_wait(process.get(), nullptr, &raw);
  ErrorPtr wait_error(raw);
  if (!waited) return fail("the package installer could not be waited for: " + message_or(wait_error, "no detail"));
  // False when a signal ended it.
  if (!g_subprocess_get_if_exited(process.get())) {
    return fail("the package installer was stopped; the update was not installed");
  }
  if (const int status = g_subprocess_get_exit_status(process.get()); status != 0) {
    return fail("the package installer ended with status " + std::to_string(status) + "; the update was not installed");
  }
  return done();
}

}  // namespace halvane::updater

namespace halvane::updater {

namespace {

// pkexec's own statuses: the prompt was dismissed or failed, or not allowed.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// Trailing newlines and spaces go first: "a\nb\n" gives "b".
std::string last_line(std::string all) {
  while (!all.empty() && (all.back() == '\n' || all.back() == ' ')) all.pop_back();
  const auto start = all.rfind('\n');
  return start == std::string::npos ? all : all.substr(start + 1);
}

}  // namespace

Status install_through_program(const std::filesystem::path& package, const PrivilegedInstall& install) {
  if (install.pkexec.empty()) return fail("pkexec is not installed, so the update cannot be installed");
  UniqueFd bytes(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  if (!bytes) return fail(package.string() + ": " + os_error_text(errno));
  ObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_PIPE));
  for (const auto& [name, value] : install.environment) {
    g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value.c_str(), TRUE);
  }
  // release hands the descriptor to the launcher, so UniqueFd does not close it as well.
  g_subprocess_launcher_take_stdin_fd(launcher.get(), bytes.release());
  // pkexec runs program with four arguments: kind, offered, running and signature.
  const std::vector<std::string> argv{install.pkexec,  install.program, install.kind,
                                      install.offered, install.running, install.signature};
  std::vector<const gchar*> args;
  for (const auto& arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  GError* raw = nullptr;
  ObjectPtr<GSubprocess> process(g_subprocess_launcher_spawnv(launcher.get(), args.data(), &raw));
  ErrorPtr error(raw);
  if (!process) return fail("the package installer could not start: " + message_or(error, "no detail"));
  // Bytes, not text: an installer's output need not be UTF-8.
  GBytes* err = nullptr;
  raw = nullptr;
  // communicate reads standard error to its end while waiting, so a full pipe cannot stall the
  // installer.
  const bool waited = g_subprocess_communicate(process.get(), nullptr, nullptr, nullptr, &err, &raw);
  std::string errors;
  if (err != nullptr) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(err, &size));
    if (data != nullptr) errors.assign(data, size);
    g_bytes_unref(err);
  }
  ErrorPtr wait_error(raw);
  if (!waited) return fail("the package installer could not be waited for: " + message_or(wait_error, "no detail"));
  if (!g_subprocess_get_if_exited(process.get())) {
    return fail("the package installer was stopped; the update was not installed");
  }
  const int status = g_subprocess_get_exit_status(process.get());
  if (status == 0) return done();
  // Either status is taken as the prompt being refused or dismissed.
  if (status == kPkexecDismissed || status == kPkexecNotAuthorized) {
    return fail("the password prompt was dismissed or refused; the update was not installed");
  }
  std::string said = last_line(std::move(errors));
  // A line from the helper's refuse() is passed on without its program prefix.
  if (constexpr std::string_view prefix = "halvane-install-update: "; said.starts_with(prefix)) {
    return fail(said.substr(prefix.size()));
  }
  // Otherwise the status is given, with the last line in parentheses when there is one.
  return fail("the package installer ended with status " + std::to_string(status) + "; the update was not installed" +
              (said.empty() ? std::string() : " (" + said + ")"));
}

}  // namespace halvane::updater
