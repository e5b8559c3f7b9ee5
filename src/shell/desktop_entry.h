#pragma once
// The desktop entry that makes this program the handler of its URL scheme,
// and the desktop tools that register it. No GTK; GLib and GIO only.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/outcome.h"

namespace halvane {

// `"<program>" %u`, with the quoting rules of desktop entries applied so that
// no character of the path can change the command.
std::string desktop_exec_value(const std::string& program);

// The lines of a new entry, each ending in "\n".
std::string new_desktop_entry(const std::string& product_name, const std::string& program, const std::string& scheme);

enum class EntryUpdate { Created, Updated, Unchanged, LeftAlone };

// Brings a file that can be read up to date (its MimeType and Exec, writing
// only when something changed), or creates the entry when none can be read. A
// readable file that is no key file, or has no "Desktop Entry" section, is
// left alone.
Outcome<EntryUpdate> write_desktop_entry(const std::filesystem::path& file, const std::string& product_name,
                                         const std::string& program, const std::string& scheme);

// Runs a command from an argument vector, never through a shell, without
// waiting for it: `done` gets the outcome on the calling thread's main loop
// (the command could not start, or ended with a non-zero status), so the
// loop goes on painting the window meanwhile.
using ToolDone = std::function<void(Status)>;
void run_tool(const std::vector<std::string>& argv, ToolDone done);

}  // namespace halvane
