#pragma once
// Paths the user picked in the save dialog during this run. export_save and
// export_copy_recovery write only to such a path, so a script in the page
// cannot overwrite a file the user never chose; each choice serves one write.
// Process-wide and guarded by its own mutex: the dialog answers on a thread of
// the shell's background work.

#include <string>
#include <string_view>

namespace halvane {

// Called by the save dialog with the path the user chose, as it hands it to the page.
void remember_chosen_save_path(std::string path);

// Uses up one choice of exactly this path (byte for byte); false when none is left.
bool take_chosen_save_path(std::string_view path);

}  // namespace halvane
