#include "shell/updater/update_job.h"

#include <glib.h>

#include <system_error>

#include "base/glib_ptr.h"
#include "shell/updater/install.h"
#include "shell/updater/minisign.h"

namespace halvane::updater {

namespace {

// A file name of our own: the address's last segment could hold anything.
std::string package_file_name(const std::string& kind) {
  if (kind == "appimage") return "update.AppImage";
  return "update." + kind;
}

}  // namespace

Status download_and_install(const FetchSettings& fetch, const std::string& public_key, const Release& release,
                            const InstallTarget& target, const JobEvents& events) {
  // Key and signature are read before anything is fetched: a build or a
  // manifest that could never verify costs no download.
  HALVANE_TRY(key, parse_public_key(public_key));
  HALVANE_TRY(signature, parse_signature(release.signature));

  GCharPtr folder(g_dir_make_tmp("halvane-update-XXXXXX", nullptr));  // mode 0700
  if (!folder) return fail("could not make a folder for the download: " + std::string(g_strerror(errno)));
  const std::filesystem::path root(folder.get());
  const std::filesystem::path package = root / package_file_name(target.kind);

  auto outcome = [&]() -> Status {
    HALVANE_CHECK(download_to(fetch, release.url, package, {events.started, events.progress}));
    if (events.finished) events.finished();
    HALVANE_CHECK(verify_file(key, signature, package));
    if (target.kind == "appimage") return replace_image(package, target.image);
    return run_installer(installer_argv(target.pkexec, target.kind, package));
  }();

  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return outcome;
}

}  // namespace halvane::updater
