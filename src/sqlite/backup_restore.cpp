#include "sqlite/backup_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/os_error.h"
#include "base/unique_fd.h"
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

// Where restore builds the copy it then renames over the database: beside
// it, so the rename stays inside one file system.
constexpr const char* kRestoringSuffix = ".restoring";

// Gives the temporary the backup's permission bits and makes its bytes
// durable before it may take the database's name.
Status seal(const std::filesystem::path& temporary, const std::filesystem::path& copy) {
  struct stat info {};
  if (::stat(copy.c_str(), &info) != 0) return last_os_failure();
  UniqueFd file(::open(temporary.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return last_os_failure();
  if (::fchmod(file.get(), info.st_mode & 07777) != 0) return last_os_failure();
  if (::fsync(file.get()) != 0) return last_os_failure();
  return file.close();
}

Status sync_path(const std::filesystem::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return last_os_failure();
  return fd.close();
}

// Files SQLite keeps beside a database: a log or journal of an earlier copy
// would be played onto the next file given that name.
constexpr const char* kSqliteCompanions[] = {"-journal", "-wal", "-shm"};

Status remove_companions(const std::filesystem::path& path) {
  for (const char* suffix : kSqliteCompanions) HALVANE_CHECK(remove_if_exists(companion_path(path, suffix)));
  return done();
}

Status remove_with_companions(const std::filesystem::path& path) {
  HALVANE_CHECK(remove_if_exists(path));
  return remove_companions(path);
}

// Builds the whole copy of `source` at `temporary` and puts it in place of
// `database`. The database file itself is never opened: it may be damaged
// past SQLite's reading (a zeroed header, a bad page size), and repairing it
// is what a restore is for.
Status replace_with_copy(const Connection& source, const std::filesystem::path& copy,
                         const std::filesystem::path& database, const std::filesystem::path& temporary) {
  {
    HALVANE_TRY(target, open_plain(temporary));
    // A copy cut short is never renamed and is removed at the next attempt,
    // so the temporary needs no journal of its own; `seal` syncs it whole.
    HALVANE_CHECK(target.exec("PRAGMA journal_mode=OFF"));
    HALVANE_CHECK(target.exec("PRAGMA synchronous=OFF"));
    HALVANE_CHECK(copy_database(source, target));
  }
  HALVANE_CHECK(seal(temporary, copy));
  // No log, index or journal of the replaced database may be replayed over
  // the copy when it is next opened.
  HALVANE_CHECK(remove_companions(database));
  if (::rename(temporary.c_str(), database.c_str()) != 0) return last_os_failure();
  // Makes the rename durable sooner; the database is whole either way, so a
  // failure here changes nothing for the answer.
  (void)sync_path(database.parent_path(), O_RDONLY | O_DIRECTORY);
  return done();
}

constexpr const char* kPreviousKept = "; it was not backed up and the previous backup was kept";

// Nothing when SQLite finds the copy's structure whole, else what it found
// first. A damaged page of the source is copied as it is, so this is also
// the check of the source.
Outcome<std::optional<std::string>> damage(const Connection& copy) {
  HALVANE_TRY(statement, prepare_fixed(copy, "PRAGMA quick_check(1)"));
  const int rc = sqlite3_step(statement.get());
  if (rc != SQLITE_ROW) return std::optional<std::string>(copy.error());
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
  const std::string found = text != nullptr ? text : "";
  if (found == "ok") return std::optional<std::string>();
  return std::optional<std::string>(found);
}

// The copy is written beside the backup under another name and checked;
// only a whole copy replaces the backup, in one rename.
Status write_checked_copy(const Connection& source, const std::filesystem::path& partial) {
  HALVANE_TRY(target, open_plain(partial));
  HALVANE_CHECK(copy_database(source, target));
  HALVANE_TRY(found, damage(target));
  if (found) return fail("the database is damaged (" + *found + ")" + kPreviousKept);
  return done();
}

}  // namespace

Status backup(const std::filesystem::path& data_dir, const std::string& id) {
  HALVANE_TRY(database, db_path(data_dir, id));
  if (!file_exists(database)) return done();
  const std::filesystem::path copy = backup_path(database);
  // A database file with no pages at all is nothing worth keeping (opening
  // it would write an empty first page), while the copy may be the only
  // good one left.
  struct stat database_info {};
  struct stat copy_info {};
  if (::stat(database.c_str(), &database_info) == 0 && database_info.st_size == 0 &&
      ::stat(copy.c_str(), &copy_info) == 0 && copy_info.st_size > 0) {
    return fail(std::string("the database holds no pages") + kPreviousKept);
  }
  HALVANE_TRY(source, open(database));

  const std::filesystem::path partial = companion_path(database, kPartialBackupSuffix);
  HALVANE_CHECK(remove_with_companions(partial));
  if (auto written = write_checked_copy(source, partial); !written) {
    // Tidying only: the next backup clears what is left before it starts.
    (void)remove_with_companions(partial);
    return written;
  }
  HALVANE_CHECK(sync_path(partial, O_RDONLY));
  HALVANE_CHECK(remove_companions(copy));
  if (std::rename(partial.c_str(), copy.c_str()) != 0) {
    const int error = errno;
    (void)remove_with_companions(partial);
    return os_failure(error);
  }
  return sync_path(database.parent_path(), O_RDONLY | O_DIRECTORY);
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
  std::filesystem::path temporary = companion_path(database, kRestoringSuffix);
  // A temporary (and its journal) that a crash left behind.
  HALVANE_CHECK(remove_with_companions(temporary));
  Status restored = replace_with_copy(source, copy, database, temporary);
  // After a failure the database is as it was, apart from a removed log when
  // the failure came after that; the half-built copy goes.
  if (!restored) (void)remove_with_companions(temporary);
  return restored;
}

}  // namespace halvane::sqlite
