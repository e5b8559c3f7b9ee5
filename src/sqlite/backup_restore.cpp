#include "sqlite/backup_restore.h"

#include "sqlite/connection.h"
#include "sqlite/database_files.h"

namespace halvane::sqlite {

namespace {

// Pages copied per backup step; the steps follow one another without a pause,
// so the whole copy happens inside one command call.
constexpr int kPagesPerStep = 100;

class OnlineBackup {
 public:
  explicit OnlineBackup(sqlite3_backup* backup) : backup_(backup) {}
  ~OnlineBackup() { finish(); }
  OnlineBackup(const OnlineBackup&) = delete;
  OnlineBackup& operator=(const OnlineBackup&) = delete;
  sqlite3_backup* get() const { return backup_; }
  // Ends the backup; SQLite then leaves the step's outcome in the destination
  // connection's error message.
  void finish() {
    if (backup_ != nullptr) sqlite3_backup_finish(backup_);
    backup_ = nullptr;
  }

 private:
  sqlite3_backup* backup_;
};

// Copies the main database of `source` into the main database of `target`.
Status copy_database(const Connection& source, const Connection& target) {
  OnlineBackup copy(sqlite3_backup_init(target.get(), "main", source.get(), "main"));
  if (copy.get() == nullptr) return fail(target.error());
  for (;;) {
    int rc = sqlite3_backup_step(copy.get(), kPagesPerStep);
    if (rc == SQLITE_OK) continue;
    if (rc == SQLITE_DONE) return done();
    copy.finish();
    // Lock failures are not retried here: the connections' own busy time-out
    // has already waited for them.
    if ((rc & 0xff) == SQLITE_BUSY) return fail("Error code 5: The database file is locked");
    if ((rc & 0xff) == SQLITE_LOCKED) return fail("Error code 6: A table in the database is locked");
    return fail(target.error());
  }
}

// A connection with the read-write open flags and the busy time-out, but
// neither the journal-mode nor the foreign-key pragma: the copy must take the
// file's pages as they are.
Outcome<Connection> open_plain(const std::filesystem::path& path, int flags = kReadWriteFlags) {
  return open_connection(path, flags);
}

Outcome<std::int64_t> page_count(const Connection& connection) {
  HALVANE_TRY(statement, prepare_fixed(connection, "PRAGMA page_count"));
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return fail(connection.error());
  return sqlite3_column_int64(statement.get(), 0);
}

}  // namespace

Status backup(const std::filesystem::path& data_dir, const std::string& id) {
  HALVANE_TRY(database, db_path(data_dir, id));
  if (!file_exists(database)) return done();
  HALVANE_TRY(source, open(database));
  HALVANE_TRY(target, open_plain(backup_path(database)));
  return copy_database(source, target);
}

Status restore(const std::filesystem::path& data_dir, const std::string& id) {
  HALVANE_TRY(database, db_path(data_dir, id));
  std::filesystem::path copy = backup_path(database);
  if (!file_exists(copy)) return done();
  // Opened through SQLite rather than copied byte for byte: a backup cut short
  // may have its newest committed state still in the copy's own write-ahead
  // log, or a hot rollback journal beside it; SQLite reads the one and rolls
  // back the other, so only a whole committed copy is ever put in place.
  HALVANE_TRY(source, open_plain(copy, kReadWriteFlags & ~SQLITE_OPEN_CREATE));
  // A first backup that never completed leaves an empty file: that is no copy
  // of anything, and putting it in place would empty the database.
  HALVANE_TRY(pages, page_count(source));
  if (pages == 0) return done();
  HALVANE_TRY(target, open_plain(database));
  return copy_database(source, target);
}

}  // namespace halvane::sqlite
