/*
 * Saves a recovery copy that arrives in one request. save_recovery_copy checks the decoded
 * x-filename name, prepares the recovery folder, builds a unique tag, creates the temporary
 * exclusively, and hands it to write_recovery_copy. That function writes, flushes, reads back,
 * links, unlinks, flushes the folder and reads back again. Any failure after the temporary exists
 * unlinks it and passes the first failure on.
 */
#include "export/recovery_copy.h"

#include "base/os_error.h"
#include "export/export_paths.h"
#include "export/export_text.h"
#include "export/file_io.h"
#include "export/recovery_names.h"

namespace halvane {

Status write_recovery_copy(FileOps& ops, int temp_fd, std::span<const std::uint8_t> body,
                           const std::filesystem::path& temp_path, const std::filesystem::path& final_path,
                           const std::filesystem::path& dir) {
  HALVANE_CHECK(write_all(ops, temp_fd, body));
  HALVANE_CHECK(sync_file(ops, temp_fd));
  // Reads back by path rather than through the open descriptor, so the check covers what the file
  // system returns.
  HALVANE_TRY(temp_ok, file_holds(ops, temp_path, body));
  if (!temp_ok) return fail("recovery readback did not match");
  // A hard link, not a rename: it fails rather than replace a file of the final name.
  if (ops.link(temp_path.c_str(), final_path.c_str()) != 0) return last_os_failure();
  // After the link, the final name is the only one left on the file.
  if (ops.unlink(temp_path.c_str()) != 0) return last_os_failure();
  // Makes both the new name and the removal of the temporary durable.
  HALVANE_CHECK(sync_directory(ops, dir));
  HALVANE_TRY(final_ok, file_holds(ops, final_path, body));
  if (!final_ok) return fail("saved recovery readback did not match");
  return done();
}

Outcome<std::string> save_recovery_copy(const AppHandle& app, const CommandRequest& request, FileOps& ops) {
  auto header = header_text(request.headers, "x-filename");
  if (!header) return fail("missing x-filename header");
  const std::string name = percent_decode(*header);
  const Bytes* body = request.raw_body();
  if (body == nullptr) return fail("expected a raw body");
  const std::filesystem::path dir = recovery_dir(app);
  // Checked after decoding, so a "%2F" that became "/" is refused here as well.
  if (!is_bare_file_name(name)) return fail("a recovery copy requires a filename, not a path");
  HALVANE_CHECK(allowed_path(name));
  HALVANE_CHECK(prepare_recovery_dir(ops, dir));
  HALVANE_TRY(nanos, epoch_nanos_text());
  const std::uint64_t number = take_recovery_number();
  // For "report.json", nanos "123" and number 4, this gives "report-123-4.json" and
  // ".report-123-4.partial".
  const RecoveryPaths paths = recovery_paths(dir, name, nanos + "-" + std::to_string(number));

  // A clash leaves the existing file alone: it is not this command's.
  HALVANE_TRY(temp, create_exclusive(ops, paths.temp_path, 0600));
  auto written = write_recovery_copy(ops, temp.get(), *body, paths.temp_path, paths.final_path, dir);
  if (!written) {
    ops.unlink(paths.temp_path.c_str());  // best effort; the failure above is what the caller hears
    return written.failure();
  }
  return path_text(paths.final_path);
}

}  // namespace halvane
