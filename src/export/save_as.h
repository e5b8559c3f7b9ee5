#pragma once
// Further copies of an export outside the recovery directory: export_save
// writes bytes the interface still holds, export_copy_recovery copies a saved
// recovery copy and proves the copy by its digest. Both write only to a path
// the user chose in the save dialog, through a temporary in the destination's
// folder that is renamed into place, so a failure never harms the file there.
// A link at the chosen path is followed and the file it names is replaced; an
// existing file keeps its permission bits.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "commands/command_request.h"
#include "commands/host_context.h"
#include "export/file_ops.h"

namespace halvane {

// The raw body, to the percent-encoded path of header x-path.
Status save_export(const CommandRequest& request, FileOps& ops = system_file_ops());

// A saved recovery copy (`source`) to `destination`; neither is encoded.
Status copy_recovery_export(const AppHandle& app, std::string_view source, std::string_view destination,
                            FileOps& ops = system_file_ops());

// The candidate's canonical path when it names a regular file of its own (not
// a link) that lies directly in the canonical recovery directory.
Outcome<std::filesystem::path> recovery_copy_path(FileOps& ops, const std::filesystem::path& dir,
                                                  std::string_view candidate);

}  // namespace halvane
