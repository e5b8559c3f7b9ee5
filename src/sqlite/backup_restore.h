#pragma once
// desktop_sqlite_backup and desktop_sqlite_restore: a consistent copy of a
// database in its ".bak" file beside it, and that copy put back. Both read
// through SQLite's online backup. The backup writes its copy beside the old
// one (kPartialBackupSuffix), checks it and only then renames it into place,
// so the previous copy survives a failure, a crash and a damaged database;
// restore builds the copy in a temporary beside the database and renames it
// into place, so the database is either what it was or the whole copy,
// however damaged it was before.

#include <filesystem>
#include <string>

#include "base/outcome.h"

namespace halvane::sqlite {

// Where a backup is written before it replaces the copy: the database's file
// name with this appended.
inline constexpr const char* kPartialBackupSuffix = ".bak-partial";

// Copies the database into its backup file; nothing to do when the database
// file does not exist. A damaged database (SQLite's quick check of the copy
// finds fault) or one with no pages over a copy with pages is not backed up:
// the answer says so and that the previous copy was kept.
Status backup(const std::filesystem::path& data_dir, const std::string& id);

// Puts a whole copy of the backup file in place of the database (with the
// backup's permission bits, and without the database's log, index or
// journal); nothing to do when there is no backup file or it holds no
// database yet.
Status restore(const std::filesystem::path& data_dir, const std::string& id);

}  // namespace halvane::sqlite
