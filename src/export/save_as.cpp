#include "export/save_as.h"

#include <fcntl.h>

#include <cstdlib>
#include <memory>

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

Failure not_chosen() { return fail("the export path was not chosen in the save dialog; nothing was written"); }

// ".<file name>-<number>.partial" beside the destination.
std::filesystem::path temp_beside(std::string_view destination, const std::string& name) {
  return export_folder(destination) /
         ("." + lossy_utf8(name) + "-" + std::to_string(take_recovery_number()) + ".partial");
}

Outcome<std::filesystem::path> canonical(FileOps& ops, const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(ops.realpath(path.c_str()), &std::free);
  if (!resolved) return last_os_failure();
  return std::filesystem::path(resolved.get());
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

  HALVANE_TRY(name, export_file_name(destination));
  const std::filesystem::path temp_path = temp_beside(destination, name);
  // The temporary becomes the file itself, so it gets the mode a new file gets.
  HALVANE_TRY(temp, create_exclusive(ops, temp_path, 0666));
  auto written = [&]() -> Status {
    HALVANE_CHECK(write_all(ops, temp.get(), *body));
    HALVANE_CHECK(sync_file(ops, temp.get()));
    if (ops.rename(temp_path.c_str(), destination.c_str()) != 0) return last_os_failure();
    return done();
  }();
  if (!written) {
    ops.unlink(temp_path.c_str());  // best effort; the failure above is what the caller hears
    return written.failure();
  }
  return done();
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

  HALVANE_TRY(name, export_file_name(destination));
  const std::filesystem::path temp_path = temp_beside(destination, name);
  // A file of that name that was already there is not this command's: nothing is removed.
  HALVANE_TRY(temp, create_exclusive(ops, temp_path, 0600));
  const std::string target(destination);
  auto copied = [&]() -> Status {
    UniqueFd input(ops.open(from.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (!input) return last_os_failure();
    HALVANE_CHECK(copy_contents(ops, input.get(), temp.get()));
    HALVANE_CHECK(sync_file(ops, temp.get()));
    HALVANE_TRY(source_hash, file_hash(ops, from));
    HALVANE_TRY(copy_hash, file_hash(ops, temp_path));
    if (source_hash != copy_hash) return fail("recovery copy readback did not match");
    if (ops.rename(temp_path.c_str(), target.c_str()) != 0) return last_os_failure();
    return done();
  }();
  if (!copied) {
    ops.unlink(temp_path.c_str());  // best effort; the failure above is what the caller hears
    return copied.failure();
  }
  return done();
}

}  // namespace halvane
