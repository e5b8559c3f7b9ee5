/*
 * Takes one release through its stages in a fixed order: key and signature parsed and their ids
 * matched, a private folder made, the package downloaded into it with coalesced progress,
 * verified, checked for kind and version, then installed. Cancellation is asked about between
 * stages, and the first failing Status stops the rest. The stages sit in a lambda that is called
 * at once, so every exit passes through the folder's removal.
 */
#include "shell/updater/update_job.h"

#include <glib.h>

#include <system_error>

#include "base/glib_ptr.h"
#include "shell/updater/install.h"
#include "shell/updater/minisign.h"
#include "shell/updater/package_check.h"
#include "shell/updater/progress_coalescer.h"

namespace halvane::updater {

namespace {

// A file name of our own: the address's last segment could hold anything.
std::string package_file_name(const std::string& kind) {
  // Only the image kind gets a spelling of its own; "deb" gives update.deb.
  if (kind == "appimage") return "update.AppImage";
  return "update." + kind;
}

Status not_cancelled(GCancellable* cancellable) {
  // Asked only between stages; a stage already running is not broken off here.
  if (g_cancellable_is_cancelled(cancellable)) return fail("the update was broken off as the program closes");
  return done();
}

Status install(const std::filesystem::path& package, const Release& release, const InstallTarget& target) {
  // An image is replaced by this process itself; the other kinds go through pkexec to the
  // privileged program, which receives the offered and running versions to check again.
  if (target.kind == "appimage") return replace_image(package, target.image);
  return install_through_program(package, {target.pkexec, target.program, target.kind, release.version,
                                           target.running_version, release.signature, target.environment});
}

}  // namespace

Status download_and_install(const FetchSettings& fetch, const std::string& public_key, const Release& release,
                            const InstallTarget& target, const JobEvents& events, GCancellable* cancellable) {
  // Key and signature are read, and the key ids compared, before anything is
  // fetched: a build or a manifest that could never verify costs no download.
  HALVANE_TRY(key, parse_public_key(public_key));
  HALVANE_TRY(signature, parse_signature(release.signature));
  if (auto same_key = check_key_id(key, signature); !same_key) {
    return fail("the update was signed with another key than this build's; it was not downloaded");
  }

  GCharPtr folder(g_dir_make_tmp("halvane-update-XXXXXX", nullptr));  // mode 0700
  // errno is read right after g_dir_make_tmp, before any other call can change it.
  if (!folder) return fail("could not make a folder for the download: " + std::string(g_strerror(errno)));
  const std::filesystem::path root(folder.get());
  const std::filesystem::path package = root / package_file_name(target.kind);

  auto outcome = [&]() -> Status {
    ProgressCoalescer progress(events.progress);
    // Each chunk goes to the coalescer rather than straight to events.progress; started is passed
    // through as it is.
    HALVANE_CHECK(download_to(fetch, release.url, package,
                              {events.started, [&progress](std::uint64_t chunk) { progress.add(chunk); }},
                              cancellable));
    // Sends the bytes the coalescer still holds before finished is called.
    progress.flush();
    if (events.finished) events.finished();
    // The signature is checked on the downloaded copy before anything reads it as a package.
    HALVANE_CHECK(verify_file(key, signature, package));
    HALVANE_CHECK(not_cancelled(cancellable));
    HALVANE_CHECK(check_package(target.kind, package, release.version, target.running_version, cancellable));
    HALVANE_CHECK(not_cancelled(cancellable));
    return install(package, release, target);
  }();

  // A failed removal is ignored so that it cannot replace the installation's outcome.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return outcome;
}

}  // namespace halvane::updater
