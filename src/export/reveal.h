#pragma once
// export_reveal_copy: the desktop's file manager shows a saved recovery copy in
// its folder. Only copies this program saved can be revealed.

#include <filesystem>
#include <string_view>

#include "base/outcome.h"
#include "commands/host_context.h"
#include "export/file_ops.h"

namespace halvane {

Status reveal_recovery_copy(const AppHandle& app, std::string_view path, FileOps& ops = system_file_ops());

// Asks the desktop over the session bus to show `file` selected in its folder:
// the freedesktop file-manager interface, or else the desktop portal's
// OpenDirectory. Needs no window; waits for the answer.
Status reveal_in_file_manager(const std::filesystem::path& file);

}  // namespace halvane
