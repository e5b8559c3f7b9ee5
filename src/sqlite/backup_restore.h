#pragma once
// desktop_sqlite_backup and desktop_sqlite_restore: a consistent copy of a
// database in its ".bak" file beside it, and that copy put back. Both copy
// through SQLite's online backup, so each side is written in one transaction
// and a copy cut short leaves the previous state of the file it was writing.

#include <filesystem>
#include <string>

#include "base/outcome.h"

namespace halvane::sqlite {

// Copies the database into its backup file; nothing to do when the database
// file does not exist.
Status backup(const std::filesystem::path& data_dir, const std::string& id);

// Copies the backup file over the database; nothing to do when there is no
// backup file or it holds no database yet.
Status restore(const std::filesystem::path& data_dir, const std::string& id);

}  // namespace halvane::sqlite
