/*
 * Runs the privileged side of a package update. It validates the arguments, copies the package
 * from a descriptor into a new private folder, verifies the signature and the package's declared
 * version, compares it with the installed version and runs the system installer. The folder and
 * copy paths sit in fixed global buffers so a SIGTERM, SIGINT or SIGHUP handler can remove them
 * before the process ends. remove_copy_on_signals installs that handler. install_from_descriptor
 * blocks those signals while making and recording the folder, and afterwards removes the folder
 * and disarms.
 */
#include "shell/updater/root_install.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <system_error>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "shell/updater/deb_dependencies.h"
#include "shell/updater/install.h"
#include "shell/updater/manifest.h"
#include "shell/updater/minisign.h"
#include "shell/updater/package_check.h"
#include "shell/updater/package_limits.h"

namespace halvane::updater {

namespace {

constexpr std::size_t kChunk = 1 << 16;
constexpr std::string_view kNotInstalled = "; it was not installed";

// The folder of the installation under way and its copy, for a signal
// handler: plain buffers, set before `armed` says they are whole.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};
char g_folder[PATH_MAX];
char g_copy[PATH_MAX];
volatile std::sig_atomic_t g_armed = 0;

void remember(const std::filesystem::path& folder, const std::filesystem::path& copy) {
  const std::string f = folder.string(), c = copy.string();
  // Paths that do not fit with their terminating null are not copied into the buffers.
  if (f.size() >= sizeof g_folder || c.size() >= sizeof g_copy) return;
  std::memcpy(g_folder, f.c_str(), f.size() + 1);
  std::memcpy(g_copy, c.c_str(), c.size() + 1);
  // The fence keeps the buffer writes ahead of g_armed, so a handler that sees it armed sees whole
  // paths.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_armed = 1;
}

void forget() {
  g_armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Async-signal-safe: the copy and its folder go, then the signal ends the
// process as it would have.
void on_ending_signal(int number) {
  // The copy is unlinked first because rmdir succeeds only on an empty folder.
  if (g_armed) {
    ::unlink(g_copy);
    ::rmdir(g_folder);
  }
  // The raised signal stays blocked until the handler returns; then its default action ends the
  // process.
  std::signal(number, SIG_DFL);
  std::raise(number);
}

// A new folder of this process's user alone (mode 0700) under `base`.
Outcome<std::filesystem::path> private_folder(const std::filesystem::path& base) {
  std::string pattern = (base / "halvane-install-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("could not make a folder for the update under " + base.string() + ": " + os_error_text(errno));
  }
  struct stat facts {};
  // lstat makes a symbolic link in the folder's place fail; the folder must belong to the
  // effective user with no group or other permissions.
  if (::lstat(pattern.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode) || facts.st_uid != ::geteuid() ||
      (facts.st_mode & 077) != 0) {
    return fail("the update's folder " + pattern + " is not this process's alone");
  }
  return std::filesystem::path(pattern);
}

// The descriptor's bytes, to their end, into a new file; at most kPackageBytesAtMost.
Status copy_in(int from, const std::filesystem::path& file) {
  // O_EXCL and O_NOFOLLOW refuse an existing file or link at the copy's path.
  UniqueFd to(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to) return fail(file.string() + ": " + os_error_text(errno));
  char buffer[kChunk];
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("the update's bytes could not be read: " + os_error_text(errno));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Checked before writing, so at most kPackageBytesAtMost bytes reach the disk; one byte more
    // fails.
    if (total > kPackageBytesAtMost) {
      return fail(std::string("the update is larger than ") + kPackageBytesAtMostText + std::string(kNotInstalled));
    }
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(to.get(), buffer + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(file.string() + ": " + os_error_text(errno));
      written += w;
    }
  }
  if (total == 0) return fail("no update was handed over" + std::string(kNotInstalled));
  // The close's own outcome is returned, so a failed close fails the copy.
  return to.close();
}

Status check_and_install(int package_fd, const RootInstallRequest& request, const RootInstallSettings& settings,
                         const std::filesystem::path& folder) {
  const std::filesystem::path copy = folder / ("update." + request.kind);
  HALVANE_CHECK(copy_in(package_fd, copy));
  HALVANE_TRY(key, parse_public_key(settings.public_key));
  HALVANE_TRY(signature, parse_signature(request.signature));
  // Verified on the copy, so every later step reads the same bytes that were checked.
  HALVANE_CHECK(verify_file(key, signature, copy));
  HALVANE_CHECK(check_package(request.kind, copy, request.offered, request.running));
  HALVANE_TRY(installed, installed_version(request.kind, copy, settings.tool_folders));
  // With no installed package any offered version passes; otherwise it must be newer than the
  // installed one.
  if (installed && !is_newer_version(request.offered, *installed)) {
    return fail("the update's package is version " + request.offered + ", which is not newer than the installed " +
                *installed + std::string(kNotInstalled));
  }
  HALVANE_TRY(installer, installer_command(request.kind, copy, settings.tool_folders));
  if (installer.dpkg_only) HALVANE_CHECK(check_deb_dependencies(copy, nullptr, settings.tool_folders));
  return run_installer(installer.argv);
}

}  // namespace

Outcome<RootInstallRequest> read_install_arguments(const std::vector<std::string>& args) {
  if (args.size() != 4) return fail("usage: halvane-install-update deb|rpm <version> <running version> <signature>");
  RootInstallRequest request{args[0], args[1], args[2], args[3]};
  if (request.kind != "deb" && request.kind != "rpm") return fail("no package installer for \"" + request.kind + "\"");
  // Both are compared as major.minor.patch; 0.0.0 is older than any of them.
  if (!is_newer_version(request.offered, "0.0.0") || !is_newer_version(request.running, "0.0.0") ||
      request.offered.size() > 64 || request.running.size() > 64) {
    return fail("the versions must be major.minor.patch");
  }
  return request;
}

Status install_from_descriptor(int package_fd, const RootInstallRequest& request, const RootInstallSettings& settings) {
  // No ending signal between the folder's making and its being remembered.
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int number : kEndingSignals) sigaddset(&ending, number);
  ::pthread_sigmask(SIG_BLOCK, &ending, &before);
  auto made = private_folder(settings.folder_base);
  if (made) remember(*made, *made / ("update." + request.kind));
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  HALVANE_TRY(folder, std::move(made));
  Status outcome = check_and_install(package_fd, request, settings, folder);
  std::error_code ignored;
  // Removal errors are ignored so the install's own outcome is returned.
  std::filesystem::remove_all(folder, ignored);
  // Disarming after the removal keeps a signal during removal cleaning up.
  forget();
  return outcome;
}

void remove_copy_on_signals() {
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  sigemptyset(&action.sa_mask);
  // While the handler runs, every ending signal is blocked, so a second one waits for the first to
  // finish.
  for (int number : kEndingSignals) sigaddset(&action.sa_mask, number);
  for (int number : kEndingSignals) ::sigaction(number, &action, nullptr);
}

}  // namespace halvane::updater
