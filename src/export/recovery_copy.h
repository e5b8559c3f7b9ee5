#pragma once
// export_recovery_copy: a verified copy, from bytes that arrive whole in one
// request, saved in the recovery directory. It counts as saved only after it
// was written, flushed, read back, linked into place under its final name,
// the folder flushed, and read back again under that name.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/outcome.h"
#include "commands/command_request.h"
#include "commands/host_context.h"
#include "export/file_ops.h"

namespace halvane {

// The raw body under the percent-encoded name of header x-filename; answers
// the saved copy's absolute path.
Outcome<std::string> save_recovery_copy(const AppHandle& app, const CommandRequest& request,
                                        FileOps& ops = system_file_ops());

// The steps after the temporary file exists, in their order. A failure after
// the link leaves the final file in place; the caller removes the temporary.
Status write_recovery_copy(FileOps& ops, int temp_fd, std::span<const std::uint8_t> body,
                           const std::filesystem::path& temp_path, const std::filesystem::path& final_path,
                           const std::filesystem::path& dir);

}  // namespace halvane
