#pragma once
// desktop_sqlite_backup and desktop_sqlite_restore: a consistent copy of a
// database in its ".bak" file beside it, and that copy put back. Both read
// through SQLite's online backup. Backup writes ".bak" in one transaction, so
// a copy cut short leaves the previous copy; restore builds the copy in a
// temporary beside the database and renames it into place, so the database
// is either what it was or the whole copy, however damaged it was before.

#include <filesystem>
#include <string>

#include "base/outcome.h"

namespace halvane::sqlite {

// Copies the database into its backup file; nothing to do when the database
// file does not exist.
Status backup(const std::filesystem::path& data_dir, const std::string& id);

// Puts a whole copy of the backup file in place of the database (with the
// backup's permission bits, and without the database's log, index or
// journal); nothing to do when there is no backup file or it holds no
// database yet.
Status restore(const std::filesystem::path& data_dir, const std::string& id);

}  // namespace halvane::sqlite
