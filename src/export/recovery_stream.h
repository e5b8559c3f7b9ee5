#pragma once
// Streamed recovery copies: a recovery copy whose bytes arrive in numbered
// chunks over several requests. Begin opens the temporary and registers the
// stream, append adds one chunk (a chunk sent again after a lost answer is
// accepted once), finish proves the whole file against the sender's SHA-256
// and links it into place, abort drops it.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "commands/command_request.h"
#include "commands/host_context.h"
#include "export/export_streams.h"
#include "export/file_ops.h"

namespace halvane {

// A chunk is the raw body of one append: 1 to this many bytes.
inline constexpr std::size_t MAX_CHUNK_BYTES = 65536;

// Answers the stream token: the time stamp and a sequence number joined by "-".
Outcome<std::string> begin_recovery_stream(const AppHandle& app, ExportStreams& registry, std::string_view filename,
                                           FileOps& ops = system_file_ops());

// One chunk: the raw body, header x-token and header x-index (decimal).
Status append_recovery_chunk(ExportStreams& registry, const CommandRequest& request, FileOps& ops = system_file_ops());

// `hash` is the lower-case hex SHA-256 of every byte of the stream. Answers the
// saved copy's path. The stream is gone afterwards whatever the outcome.
Outcome<std::string> finish_recovery_stream(ExportStreams& registry, std::string_view token, std::string_view hash,
                                            FileOps& ops = system_file_ops());

// Drops the stream and removes its temporary; an unknown token is no error.
Status abort_recovery_stream(ExportStreams& registry, std::string_view token, FileOps& ops = system_file_ops());

}  // namespace halvane
