#include "export/save_as.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "export/chosen_paths.h"
#include "export/digest.h"
#include "export/export_paths.h"
#include "export/export_text.h"
#include "export/file_io.h"
#include "export/recovery_names.h"

namespace halvane {

namespace {

// Links followed in a row at most, as the kernel's own limit for a path.
constexpr int kMaxLinkHops = 40;
// Numbers tried when a temporary's name is taken before the command gives up.
constexpr int kTemporaryNameAttempts = 100;

Failure not_chosen() { return fail("the export path was not chosen in the save dialog; nothing was written"); }

Outcome<std::filesystem::path> canonical(FileOps& ops, const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(ops.realpath(path.c_str()), &std::free);
  if (!resolved) return last_os_failure();
  return std::filesystem::path(resolved.get());
}

Outcome<std::filesystem::path> read_link(FileOps& ops, const std::filesystem::path& link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t got = ops.readlink(link.c_str(), target.data(), target.size());
  if (got < 0) return last_os_failure();
  if (static_cast<std::size_t>(got) == target.size()) return os_failure(ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(got));
  return std::filesystem::path(target);
}

// The file a write to the chosen path replaces, and what of it is kept.
struct Destination {
  // The chosen path with the links of its last component followed: the rename
  // replaces the file a link names, never the link.
  std::filesystem::path file;
  // An existing file's permission bits: a private export stays private.
  std::optional<mode_t> mode;
};

Outcome<Destination> resolve_destination(FileOps& ops, std::string_view chosen) {
  std::filesystem::path file{std::string(chosen)};
  for (int hop = 0;; ++hop) {
    struct stat info {};
    if (ops.lstat(file.c_str(), &info) != 0) {
      if (errno == ENOENT) return Destination{file, std::nullopt};
      return last_os_failure();
    }
    if (!S_ISLNK(info.st_mode)) {
      if (!S_ISREG(info.st_mode)) return Destination{file, std::nullopt};
      return Destination{file, info.st_mode & 07777};
    }
    if (hop == kMaxLinkHops) return os_failure(ELOOP);
    HALVANE_TRY(target, read_link(ops, file));
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
}

struct Temporary {
  std::filesystem::path path;
  UniqueFd fd;
};

// ".<file name>-<number>.partial" beside the file, created exclusively. The
// numbers start at 0 in every run, so a temporary a crash left behind is met
// again: that file is not this command's and stays, and the next number is
// taken instead.
Outcome<Temporary> create_temporary(FileOps& ops, const std::filesystem::path& file, mode_t mode) {
  HALVANE_TRY(name, export_file_name(file.string()));
  const std::filesystem::path folder = export_folder(file.string());
  const std::string taken = os_error_text(EEXIST);
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path path =
        folder / ("." + lossy_utf8(name) + "-" + std::to_string(take_recovery_number()) + ".partial");
    auto created = create_exclusive(ops, path, mode);
    if (created) return Temporary{std::move(path), std::move(*created)};
    if (created.error() != taken || attempt == kTemporaryNameAttempts) return created.failure();
  }
}

// Fills the temporary through `fill` (which flushes it to disk) and renames it
// over the destination's file; on a failure the temporary goes and the file
// there is as it was.
Status replace_through_temporary(FileOps& ops, const Destination& destination, mode_t new_file_mode,
                                 const std::function<Status(const Temporary&)>& fill) {
  HALVANE_TRY(temp, create_temporary(ops, destination.file, new_file_mode));
  auto replaced = [&]() -> Status {
    // Before any byte is written, so the content is never readable more widely than the file it replaces.
    if (destination.mode && ops.chmod(temp.path.c_str(), *destination.mode) != 0) return last_os_failure();
    HALVANE_CHECK(fill(temp));
    if (ops.rename(temp.path.c_str(), destination.file.c_str()) != 0) return last_os_failure();
    return done();
  }();
  if (!replaced) {
    ops.unlink(temp.path.c_str());  // best effort; the failure above is what the caller hears
    return replaced.failure();
  }
  return done();
}

}  // namespace

Status save_export(const CommandRequest& request, FileOps& ops) {
  auto header = header_text(request.headers, "x-path");
  if (!header) return fail("missing x-path header");
  const std::string destination = percent_decode(*header);
  HALVANE_CHECK(allowed_path(destination));
  const Bytes* body = request.raw_body();
  if (body == nullptr) return fail("expected a raw body");
  if (!take_chosen_save_path(destination)) return not_chosen();

  HALVANE_TRY(target, resolve_destination(ops, destination));
  // A new file gets the mode any new file gets; an existing one keeps its own.
  return replace_through_temporary(ops, target, 0666, [&](const Temporary& temp) -> Status {
    HALVANE_CHECK(write_all(ops, temp.fd.get(), *body));
    return sync_file(ops, temp.fd.get());
  });
}

Outcome<std::filesystem::path> recovery_copy_path(FileOps& ops, const std::filesystem::path& dir,
                                                  std::string_view candidate) {
  HALVANE_CHECK(allowed_path(candidate));
  const std::string path(candidate);
  struct stat info {};
  if (ops.lstat(path.c_str(), &info) != 0) return last_os_failure();
  if (!S_ISREG(info.st_mode)) return fail("the recovery copy is not a regular file");
  HALVANE_TRY(canonical_dir, canonical(ops, dir));
  HALVANE_TRY(canonical_file, canonical(ops, path));
  if (canonical_file.parent_path() != canonical_dir) {
    return fail("only this app's saved recovery copies can be revealed");
  }
  return canonical_file;
}

Status copy_recovery_export(const AppHandle& app, std::string_view source, std::string_view destination, FileOps& ops) {
  HALVANE_TRY(from, recovery_copy_path(ops, recovery_dir(app), source));
  HALVANE_CHECK(allowed_path(destination));
  if (!take_chosen_save_path(destination)) return not_chosen();

  HALVANE_TRY(target, resolve_destination(ops, destination));
  return replace_through_temporary(ops, target, 0600, [&](const Temporary& temp) -> Status {
    UniqueFd input(ops.open(from.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (!input) return last_os_failure();
    HALVANE_CHECK(copy_contents(ops, input.get(), temp.fd.get()));
    HALVANE_CHECK(sync_file(ops, temp.fd.get()));
    HALVANE_TRY(source_hash, file_hash(ops, from));
    HALVANE_TRY(copy_hash, file_hash(ops, temp.path));
    if (source_hash != copy_hash) return fail("recovery copy readback did not match");
    return done();
  });
}

}  // namespace halvane
