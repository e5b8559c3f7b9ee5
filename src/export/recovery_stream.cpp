#include "export/recovery_stream.h"

#include <limits>

#include "base/os_error.h"
#include "export/digest.h"
#include "export/export_paths.h"
#include "export/export_text.h"
#include "export/file_io.h"
#include "export/recovery_names.h"

namespace halvane {

namespace {

Failure expired() { return fail("recovery export expired"); }

}  // namespace

Outcome<std::string> begin_recovery_stream(const AppHandle& app, ExportStreams& registry, std::string_view filename,
                                           FileOps& ops) {
  const std::filesystem::path dir = recovery_dir(app);
  if (!is_bare_file_name(filename)) return fail("a recovery copy requires a filename");
  HALVANE_CHECK(allowed_path(filename));

  // Held to the end, so the count cannot pass the limit between check and insert.
  HALVANE_TRY(lock, ExportStreamsLock::acquire(registry));
  if (lock.streams().size() >= ExportStreams::MAX_OPEN_STREAMS) {
    return fail("another recovery export is still being saved");
  }
  HALVANE_CHECK(prepare_recovery_dir(ops, dir));
  HALVANE_TRY(nanos, epoch_nanos_text());
  const std::string token = nanos + "-" + std::to_string(take_recovery_number());
  const RecoveryPaths paths = recovery_paths(dir, filename, token);
  HALVANE_TRY(file, create_exclusive(ops, paths.temp_path, 0600));

  PendingExport stream;
  stream.temp_path = paths.temp_path;
  stream.final_path = paths.final_path;
  stream.file = std::move(file);
  lock.streams().insert_or_assign(token, std::move(stream));
  return token;
}

Status append_recovery_chunk(ExportStreams& registry, const CommandRequest& request, FileOps& ops) {
  auto token = header_text(request.headers, "x-token");
  if (!token) return fail("missing export token");
  auto index_text = header_text(request.headers, "x-index");
  const auto index = index_text ? parse_u64(*index_text) : std::nullopt;
  if (!index) return fail("missing export index");
  const Bytes* chunk = request.raw_body();
  if (chunk == nullptr) return fail("expected a raw body");
  if (chunk->empty() || chunk->size() > MAX_CHUNK_BYTES) return fail("invalid recovery chunk size");

  HALVANE_TRY(lock, ExportStreamsLock::acquire(registry));
  auto found = lock.streams().find(*token);
  if (found == lock.streams().end()) return expired();
  PendingExport& stream = found->second;
  const std::string chunk_hash = sha256_hex(*chunk);

  // The sender repeats a chunk whose answer it lost; the same bytes again are
  // already in the file.
  if (*index != std::numeric_limits<std::uint64_t>::max() && *index + 1 == stream.next_index) {
    if (stream.last_chunk_hash == chunk_hash) return done();
    return fail("recovery chunk sequence changed");
  }
  if (*index != stream.next_index) return fail("recovery chunk sequence changed");

  // A failed write changes nothing but the bytes that reached the file; the
  // digest at finish then tells the sender the copy did not survive.
  HALVANE_CHECK(write_all(ops, stream.file.get(), *chunk));
  stream.stream_hasher.update(*chunk);
  stream.next_index += 1;
  stream.last_chunk_hash = chunk_hash;
  return done();
}

Outcome<std::string> finish_recovery_stream(ExportStreams& registry, std::string_view token, std::string_view hash,
                                            FileOps& ops) {
  decltype(registry.streams)::node_type node;
  {
    HALVANE_TRY(lock, ExportStreamsLock::acquire(registry));
    node = lock.streams().extract(std::string(token));
    if (node.empty()) return expired();
  }
  PendingExport& stream = node.mapped();
  // The slow part runs without the lock; the stream is already out of the map,
  // so a failed finish cannot be retried.
  auto moved = [&]() -> Status {
    HALVANE_CHECK(sync_file(ops, stream.file.get()));
    if (stream.stream_hasher.finish_hex() != hash) return fail("recovery readback did not match");
    HALVANE_TRY(on_disk, file_hash(ops, stream.temp_path));
    if (on_disk != hash) return fail("recovery readback did not match");
    if (ops.link(stream.temp_path.c_str(), stream.final_path.c_str()) != 0) return last_os_failure();
    if (ops.unlink(stream.temp_path.c_str()) != 0) return last_os_failure();
    return sync_directory(ops, stream.final_path.parent_path());
  }();
  if (!moved) {
    ops.unlink(stream.temp_path.c_str());  // best effort; the failure above is what the caller hears
    return moved.failure();
  }
  return path_text(stream.final_path);
}

Status abort_recovery_stream(ExportStreams& registry, std::string_view token, FileOps& ops) {
  HALVANE_TRY(lock, ExportStreamsLock::acquire(registry));
  auto node = lock.streams().extract(std::string(token));
  if (node.empty()) return done();
  node.mapped().file.reset();
  if (ops.unlink(node.mapped().temp_path.c_str()) != 0) return last_os_failure();
  return done();
}

}  // namespace halvane
