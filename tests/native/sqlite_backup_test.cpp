// Backup, restore and delete of a local database, on real files; includes
// backups cut short by killing the process that runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <random>

#include <sys/wait.h>
#include <unistd.h>

#include "sqlite/backup_restore.h"
#include "support/sqlite_fixture.h"

namespace halvane::testing {
namespace {

// Tests the SQLite module's backup, restore and delete commands on real files in the fixture's
// folder, mostly for database id b. Commands go through the fixture's call and ok, and their
// results are compared against the database, its .bak copy and companion files such as -wal,
// -journal, .restoring and the partial-backup suffix. RawDb connections opened directly on those
// files hold log contents, locks or damage in place while a command runs. Crash cases fork child
// processes and kill them with SIGKILL partway through writes or backups. Restore must then
// produce a single whole, intact generation, and no leftover file may be put in place.
class SqliteBackup : public SqliteTest {
 protected:
  // Returns t's values in order as a JSON array of {"v": n} objects, the same shape values()
  // builds.
  json rows(const std::string& id = "b") {
    return ok("desktop_sqlite_all",
              json{{"userId", id}, {"sql", "SELECT v FROM t ORDER BY v"}, {"args", json::array()}});
  }
  void exec(const std::string& sql, const std::string& id = "b") {
    ok("desktop_sqlite_exec", json{{"userId", id}, {"sql", sql}});
  }
  // Sends only a userId, which is all that backup, restore and delete read.
  Answer command(const char* name, const std::string& id = "b") { return call(name, json{{"userId", id}}); }
  // values({1, 2}) gives [{"v":1},{"v":2}].
  static json values(std::initializer_list<int> list) {
    json out = json::array();
    for (int v : list) out.push_back(json{{"v", v}});
    return out;
  }
};

// With no database, backup succeeds with a null value and writes no file; the folder still exists
// afterwards.
TEST_F(SqliteBackup, BackupOfAMissingDatabaseWritesNothing) {
  Answer answer = command("desktop_sqlite_backup");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(SqliteBackup, BackupCopiesWhatIsStillInTheWriteAheadLog) {
  exec("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
  // A connection kept open keeps its commits in the log, unmerged.
  RawDb writer(db("b"));
  writer.exec("INSERT INTO t VALUES(2)");
  // A non-empty -wal file shows that row 2 sits only in the log when the backup runs.
  ASSERT_GT(fs::file_size(companion("b", "-wal")), 0u);

  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  RawDb copy(companion("b", ".bak"), SQLITE_OPEN_READONLY);
  // Reading 1,2 from the copy shows that the backup took the log's commits as well as the main
  // file.
  EXPECT_EQ(copy.text("SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY v)"), "1,2");
  EXPECT_EQ(copy.text("PRAGMA integrity_check"), "ok");
}

TEST_F(SqliteBackup, SecondBackupReplacesTheFirst) {
  exec("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  exec("DELETE FROM t; INSERT INTO t VALUES(5)");
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  RawDb copy(companion("b", ".bak"));
  // Only 5 remains, so the second backup replaced the first copy rather than adding to it.
  EXPECT_EQ(copy.text("SELECT group_concat(v) FROM t"), "5");
}

TEST_F(SqliteBackup, BackupOfAnEmptyDatabaseIsAWholeCopy) {
  exec("SELECT 1");  // creates the file with no table
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  // The copy is not empty even though the database holds no table.
  EXPECT_GT(fs::file_size(companion("b", ".bak")), 0u);
  exec("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
  // Restoring the tableless copy removes the table created afterwards, so sqlite_master then
  // counts zero rows.
  ASSERT_TRUE(command("desktop_sqlite_restore").ok);
  EXPECT_EQ(ok("desktop_sqlite_all",
               json::parse(R"({"userId":"b","sql":"SELECT count(*) AS n FROM sqlite_master","args":[]})")),
            json::parse(R"([{"n":0}])"));
}

TEST_F(SqliteBackup, AFolderAtTheBackupPathIsReportedAndAFileThatIsNoDatabaseIsReplaced) {
  exec("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
  fs::create_directories(companion("b", ".bak"));
  // A directory at the backup path fails with the OS error text, stays in place, and leaves no
  // partial file behind.
  EXPECT_EQ(command("desktop_sqlite_backup").error, "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(companion("b", ".bak")));
  EXPECT_FALSE(fs::exists(companion("b", sqlite::kPartialBackupSuffix)));
  fs::remove(companion("b", ".bak"));

  // Whatever stands under the name and is no database is no copy to keep.
  write_file(companion("b", ".bak"), std::string(4096 * 3, 'g'));
  // A 12288-byte file of repeated characters is overwritten by a real copy.
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  RawDb copy(companion("b", ".bak"), SQLITE_OPEN_READONLY);
  EXPECT_EQ(copy.text("SELECT group_concat(v) FROM t"), "1");
}

TEST_F(SqliteBackup, AReaderOfTheOldCopyNeitherStopsTheBackupNorSeesItChange) {
  exec("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  exec("INSERT INTO t VALUES(2)");
  RawDb holder(companion("b", ".bak"));
  // BEGIN IMMEDIATE holds a write lock on the old copy while the next backup runs.
  holder.exec("BEGIN IMMEDIATE");
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  // The new copy came in under the name by rename; the holder keeps the old file.
  EXPECT_EQ(holder.text("SELECT group_concat(v) FROM t"), "1");
  holder.exec("ROLLBACK");
  RawDb copy(companion("b", ".bak"), SQLITE_OPEN_READONLY);
  EXPECT_EQ(copy.text("SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY v)"), "1,2");
}

TEST_F(SqliteBackup, ADamagedDatabaseIsNotBackedUpOverTheLastGoodCopy) {
  // 200 blobs of 600 bytes spread the bulk table over many pages, so the page damaged below
  // belongs to it.
  exec(
      "CREATE TABLE t(v); CREATE TABLE bulk(b); INSERT INTO t VALUES(1); "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 200) "
      "INSERT INTO bulk SELECT randomblob(600) FROM n");
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  const std::string good = read_file(companion("b", ".bak"));
  // No -wal file means every change is in the main file, so the damage reaches the data.
  ASSERT_FALSE(fs::exists(companion("b", "-wal")));

  // A leaf page of the bulk table overwritten, as a failing disk leaves it.
  std::string damaged = read_file(db("b"));
  ASSERT_GT(damaged.size(), 10u * 4096);
  // Overwrites 64 bytes with 0xFF starting at byte 24576, six 4096-byte pages in.
  damaged.replace(6 * 4096, 64, 64, '\xFF');
  write_file(db("b"), damaged);
  EXPECT_EQ(
      call("desktop_sqlite_all", json{{"userId", "b"}, {"sql", "SELECT count(*) FROM bulk"}, {"args", json::array()}})
          .error,
      "database disk image is malformed");

  const std::string answer = command("desktop_sqlite_backup").error;
  // Only the start and end of the text are fixed; the part inside the parentheses may vary.
  EXPECT_EQ(answer.rfind("the database is damaged (", 0), 0u) << answer;
  EXPECT_TRUE(answer.ends_with("); it was not backed up and the previous backup was kept")) << answer;
  EXPECT_EQ(read_file(companion("b", ".bak")), good);
  EXPECT_FALSE(fs::exists(companion("b", sqlite::kPartialBackupSuffix)));

  // Restore from the kept copy repairs the database, which then holds row 1.
  ASSERT_TRUE(command("desktop_sqlite_restore").ok);
  EXPECT_EQ(RawDb(db("b")).text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(rows(), values({1}));
}

TEST_F(SqliteBackup, ADatabaseWithNoPagesIsNotBackedUpOverACopyThatHasPages) {
  exec("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  const std::string good = read_file(companion("b", ".bak"));
  // A zero-length database file has no pages.
  write_file(db("b"), "");

  EXPECT_EQ(command("desktop_sqlite_backup").error,
            "the database holds no pages; it was not backed up and the previous backup was kept");
  EXPECT_EQ(read_file(companion("b", ".bak")), good);
  EXPECT_EQ(fs::file_size(db("b")), 0u);
  ASSERT_TRUE(command("desktop_sqlite_restore").ok);
  EXPECT_EQ(rows(), values({1}));

  // Without a copy that has pages there is nothing to lose: the empty
  // database is copied as any other.
  ASSERT_TRUE(command("desktop_sqlite_delete").ok);
  write_file(db("b"), "");
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  EXPECT_GT(fs::file_size(companion("b", ".bak")), 0u);
}

TEST_F(SqliteBackup, LeftoversOfACrashedBackupAndOfTheOldCopyAreNotPlayedOntoTheNewOne) {
  exec("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  exec("INSERT INTO t VALUES(2)");
  // A half-written copy, and logs that belonged to the old copy.
  write_file(companion("b", sqlite::kPartialBackupSuffix), std::string(8192, 'x'));
  write_file(companion("b", std::string(sqlite::kPartialBackupSuffix) + "-journal"), std::string(512, 'j'));
  write_file(companion("b", ".bak-journal"), std::string(512, 'j'));
  write_file(companion("b", ".bak-wal"), std::string(512, 'w'));
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  // After the backup, none of the old copy's logs remain, and neither does any partial file or its
  // logs.
  for (const std::string suffix : {".bak-journal", ".bak-wal", ".bak-shm", ".bak-partial", ".bak-partial-journal",
                                   ".bak-partial-wal", ".bak-partial-shm"}) {
    EXPECT_FALSE(fs::exists(companion("b", suffix))) << suffix;
  }
  RawDb copy(companion("b", ".bak"), SQLITE_OPEN_READONLY);
  EXPECT_EQ(copy.text("PRAGMA integrity_check"), "ok");
  // Both rows and a clean integrity check show that no leftover journal or log was played onto the
  // new copy.
  EXPECT_EQ(copy.text("SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY v)"), "1,2");
}

TEST_F(SqliteBackup, RestoreWithoutABackupChangesNothing) {
  exec("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
  Answer answer = command("desktop_sqlite_restore");
  ASSERT_TRUE(answer.ok) << answer.error;
  // Like a backup with no database, a restore with no copy answers null.
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_EQ(rows(), values({1}));
  EXPECT_FALSE(fs::exists(companion("b", ".bak")));
}

TEST_F(SqliteBackup, RestorePutsTheDatabaseBackToTheBackup) {
  exec("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  exec("INSERT INTO t VALUES(2); CREATE TABLE extra(x)");
  ASSERT_TRUE(command("desktop_sqlite_restore").ok);
  EXPECT_EQ(rows(), values({1}));
  // Only t is listed, so the table created after the backup is gone.
  EXPECT_EQ(ok("desktop_sqlite_all", json::parse(R"({"userId":"b","sql":"SELECT name FROM sqlite_master","args":[]})")),
            json::parse(R"([{"name":"t"}])"));
  EXPECT_TRUE(fs::exists(companion("b", ".bak")));  // the copy stays
  RawDb look(db("b"));
  // The restored database is left in WAL journal mode.
  EXPECT_EQ(look.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(look.text("PRAGMA integrity_check"), "ok");
}

// The restored copy takes the database's name; a connection still open on the
// replaced file is not protected, but neither its log nor its closing harms
// the restored database.
TEST_F(SqliteBackup, RestoreWhileAnotherConnectionHoldsLaterChangesInItsLog) {
  exec("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  {
    RawDb writer(db("b"));
    writer.exec("INSERT INTO t VALUES(2)");
    ASSERT_TRUE(command("desktop_sqlite_restore").ok);
    // The open writer holds row 2 in its log, yet the restored database shows only row 1.
    EXPECT_EQ(rows(), values({1}));
  }
  // This is checked again after the writer's scope ends, because closing the last connection is
  // when SQLite merges its log.
  EXPECT_EQ(rows(), values({1}));
  RawDb look(db("b"));
  EXPECT_EQ(look.text("PRAGMA integrity_check"), "ok");
}

// Restore never reads the database it replaces, so a file SQLite cannot open
// as a database is repaired like any other.
TEST_F(SqliteBackup, RestoreRepairsADatabaseWhoseFirstPageIsDamaged) {
  // A fixed seed makes the random damage the same on every run.
  std::mt19937 random(20240612);
  auto random_bytes = [&random](std::size_t size) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
    return bytes;
  };
  struct Damage {
    const char* name;
    std::function<void(std::string&)> apply;
  };
  // The damages are: the first 100 bytes zeroed, the whole file replaced by random bytes, and the
  // two bytes at offsets 16 and 17 set to other values.
  const Damage damages[] = {
      {"a zeroed header", [](std::string& file) { std::fill_n(file.begin(), 100, '\0'); }},
      {"random bytes", [&](std::string& file) { file = random_bytes(file.size()); }},
      {"a bad page-size field", [](std::string& file) { file[16] = 0x12, file[17] = 0x34; }},
  };
  for (const Damage& damage : damages) {
    // Each damage starts from an empty folder, so no round reuses another round's copy.
    fs::remove_all(folder());
    exec("CREATE TABLE t(v); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)");
    ASSERT_TRUE(command("desktop_sqlite_backup").ok);
    exec("INSERT INTO t VALUES(3)");
    {
      RawDb merge(db("b"));
      // A TRUNCATE checkpoint moves row 3 into the main file and empties the log, so the damage
      // reaches every row.
      merge.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    std::string file = read_file(db("b"));
    damage.apply(file);
    write_file(db("b"), file);
    // The damaged database must already be unreadable before the restore.
    ASSERT_FALSE(
        call("desktop_sqlite_all", json{{"userId", "b"}, {"sql", "SELECT v FROM t"}, {"args", json::array()}}).ok)
        << damage.name;

    Answer restored = command("desktop_sqlite_restore");
    ASSERT_TRUE(restored.ok) << damage.name << ": " << restored.error;
    // Rows 1 and 2 come from the copy; row 3, written after the backup, is gone.
    EXPECT_EQ(rows(), values({1, 2})) << damage.name;
    RawDb look(db("b"));
    EXPECT_EQ(look.text("PRAGMA integrity_check"), "ok") << damage.name;
    EXPECT_FALSE(fs::exists(companion("b", ".restoring"))) << damage.name;
  }
}

TEST_F(SqliteBackup, RestoreGivesTheDatabaseTheBackupsPermissionBits) {
  exec("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  // The copy gets mode 0600 and the database 0777; after restore the database must have the copy's
  // 0600.
  fs::permissions(companion("b", ".bak"), fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(db("b"), fs::perms::all);
  ASSERT_TRUE(command("desktop_sqlite_restore").ok);
  EXPECT_EQ(fs::status(db("b")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// What a restore cut short by a crash leaves: a torn temporary with a hot
// journal. The next restore starts afresh; neither is ever put in place.
TEST_F(SqliteBackup, RestoreAfterACrashLeftoverBuildsTheCopyAfresh) {
  exec("CREATE TABLE t(v); INSERT INTO t VALUES(7)");
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  write_file(companion("b", ".restoring"), std::string(4096, 'x'));
  write_file(companion("b", ".restoring-journal"), std::string(512, 'y'));
  exec("INSERT INTO t VALUES(8)");
  ASSERT_TRUE(command("desktop_sqlite_restore").ok);
  // Only 7 is found, so the leftovers were not used and the row written after the backup is gone.
  EXPECT_EQ(rows(), values({7}));
  EXPECT_FALSE(fs::exists(companion("b", ".restoring")));
  EXPECT_FALSE(fs::exists(companion("b", ".restoring-journal")));
}

TEST_F(SqliteBackup, RestoreThatFailsLeavesTheDatabaseAndNoTemporary) {
  exec("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  exec("INSERT INTO t VALUES(2)");
  // A folder in the database's place: the rename cannot replace it.
  {
    RawDb merge(db("b"));
    // Checkpointing first puts every row into the main file, so the moved file alone can bring the
    // database back later.
    merge.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  fs::path moved = companion("b", ".moved");
  fs::rename(db("b"), moved);
  // A non-empty directory is put at the database's path so the rename cannot replace it.
  fs::create_directories(db("b") / "inside");
  EXPECT_EQ(command("desktop_sqlite_restore").error, "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(companion("b", ".restoring")));
  fs::remove_all(db("b"));
  fs::rename(moved, db("b"));
  // Putting the moved file back gives rows 1 and 2, so the failed restore left the database's data
  // untouched.
  EXPECT_EQ(rows(), values({1, 2}));
}

TEST_F(SqliteBackup, LogLeftByACrashedWriterIsNotReplayedOverTheRestoredDatabase) {
  exec("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  // The child writes rows 2 and 3 directly with SQLite and is killed before it closes, so they are
  // never merged into the main file.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* raw = nullptr;
    sqlite3_open(db("b").c_str(), &raw);
    sqlite3_exec(raw, "INSERT INTO t VALUES(2); INSERT INTO t VALUES(3)", nullptr, nullptr, nullptr);
    raise(SIGKILL);  // dies with its log unmerged
  }
  int status = 0;
  waitpid(child, &status, 0);
  // WIFSIGNALED confirms the child died by the signal, not by a normal exit.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GT(fs::file_size(companion("b", "-wal")), 0u);

  ASSERT_TRUE(command("desktop_sqlite_restore").ok);
  // Only row 1 is found, so the dead writer's log was not replayed over the restored file.
  EXPECT_EQ(rows(), values({1}));
}

TEST_F(SqliteBackup, RestoreOfABackupThatHoldsNoDatabaseChangesNothing) {
  exec("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
  // What a first backup that was cut short leaves behind.
  write_file(companion("b", ".bak"), "");
  // An empty copy is treated as no copy: restore succeeds and the database keeps row 1.
  ASSERT_TRUE(command("desktop_sqlite_restore").ok);
  EXPECT_EQ(rows(), values({1}));

  const std::string garbage(4096, 'g');
  write_file(companion("b", ".bak"), garbage);
  // A non-empty file that is no database makes restore fail, and both the database and the copy
  // stay as they were.
  EXPECT_EQ(command("desktop_sqlite_restore").error, "file is not a database");
  EXPECT_EQ(rows(), values({1}));
  EXPECT_EQ(read_file(companion("b", ".bak")), garbage);
}

TEST_F(SqliteBackup, RestoreCreatesAMissingDatabase) {
  exec("CREATE TABLE t(v); INSERT INTO t VALUES(4)");
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  fs::remove(db("b"));
  // With the database file gone, restore creates it from the copy.
  ASSERT_TRUE(command("desktop_sqlite_restore").ok);
  EXPECT_EQ(rows(), values({4}));
}

// A child process runs backups of a large database and is killed at a random
// moment; restore then finds either the earlier copy or the new one, whole.
TEST_F(SqliteBackup, BackupKilledPartWayLeavesARestorableCopy) {
  exec("CREATE TABLE t(v); CREATE TABLE bulk(b)");
  // A fixed seed makes the kill times repeatable for a given backup speed.
  std::mt19937 random(20240611);
  int generation = 0;
  auto write_generation = [&](int g) {
    // Each generation leaves t holding only g and fills bulk with 1500 blobs of 2000 bytes, about
    // 3 MB, which makes the backup long enough to interrupt.
    exec("DELETE FROM t; DELETE FROM bulk; INSERT INTO t VALUES(" + std::to_string(g) +
         "); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 1500) "
         "INSERT INTO bulk SELECT randomblob(2000) FROM n");
  };
  write_generation(generation);
  // One whole backup sets the scale of the random moments: up to twice its
  // length, so that some copies are cut short and some complete.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  // Twice a whole backup's duration in microseconds, but never less than 5000; for a 40000 µs
  // backup, sleeps range from 0 to 80000 µs.
  const int longest = static_cast<int>(std::max<std::int64_t>(2 * whole.count(), 5'000));
  int in_backup = generation;  // what the copy holds
  int cut_short = 0;
  int restored_new = 0;

  for (int round = 0; round < 20; ++round) {
    write_generation(++generation);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child calls sqlite::backup directly and leaves with _exit, which skips the at-exit
      // handlers it shares with the parent.
      auto result = sqlite::backup(data_dir(), "b");
      _exit(result ? 0 : 1);
    }
    usleep(std::uniform_int_distribution<int>(0, longest)(random));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by the signal was cut short; one that finished before the kill exits normally
    // and is not counted.
    if (WIFSIGNALED(status)) ++cut_short;

    Answer restored = command("desktop_sqlite_restore");
    ASSERT_TRUE(restored.ok) << "round " << round << ": " << restored.error;
    json marker = rows();
    ASSERT_EQ(marker.size(), 1u) << "round " << round;
    int found = marker[0]["v"].get<int>();
    // The restored generation must be either the one the copy held before this round or the one
    // just written.
    EXPECT_TRUE(found == in_backup || found == generation)
        << "round " << round << ": restored " << found << ", copy had " << in_backup << ", database had " << generation;
    RawDb look(db("b"));
    EXPECT_EQ(look.text("PRAGMA integrity_check"), "ok") << "round " << round;
    // A bulk count of 1500 shows that a whole generation was restored, not part of one.
    EXPECT_EQ(look.integer("SELECT count(*) FROM bulk"), 1500) << "round " << round;
    if (found == generation) ++restored_new;
    // Both counters follow the restored database, so the next round's generation is built on what
    // was actually restored.
    in_backup = found;
    generation = found;
  }
  // Not asserted (it depends on the machine's speed), but worth seeing.
  std::cout << cut_short << " of 20 backups were cut short, " << restored_new << " restores found the new copy\n";
}

// ---- delete ----------------------------------------------------------------

const char* const kCompanions[] = {"",
                                   ".bak",
                                   "-wal",
                                   "-shm",
                                   "-journal",
                                   ".bak-wal",
                                   ".bak-shm",
                                   ".bak-journal",
                                   ".bak-partial",
                                   ".bak-partial-journal",
                                   ".bak-partial-wal",
                                   ".bak-partial-shm"};

// Every companion of id d is removed, while a database with another id in the same folder stays.
TEST_F(SqliteBackup, DeleteRemovesTheDatabaseAndEveryCompanion) {
  fs::create_directories(folder());
  for (const char* suffix : kCompanions) write_file(companion("d", suffix), "x");
  write_file(companion("other", ""), "x");
  Answer answer = command("desktop_sqlite_delete", "d");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, nullptr);
  for (const char* suffix : kCompanions) EXPECT_FALSE(fs::exists(companion("d", suffix))) << suffix;
  EXPECT_TRUE(fs::exists(companion("other", "")));
}

TEST_F(SqliteBackup, DeleteOfARealDatabaseThenANewOneStartsEmpty) {
  exec("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
  ASSERT_TRUE(command("desktop_sqlite_backup").ok);
  ASSERT_TRUE(command("desktop_sqlite_delete").ok);
  EXPECT_TRUE(fs::is_empty(folder()));
  // A second delete, with nothing left to remove, still succeeds.
  EXPECT_TRUE(command("desktop_sqlite_delete").ok);  // twice in a row
  // After delete, a database opened again under the same id has no tables.
  EXPECT_EQ(ok("desktop_sqlite_all",
               json::parse(R"({"userId":"b","sql":"SELECT count(*) AS n FROM sqlite_master","args":[]})")),
            json::parse(R"([{"n":0}])"));
}

TEST_F(SqliteBackup, DeleteOfAnIdWithoutFilesSucceeds) {
  EXPECT_TRUE(command("desktop_sqlite_delete", "never").ok);
  EXPECT_TRUE(fs::is_directory(folder()));
}

TEST_F(SqliteBackup, DeleteWithARefusedIdRemovesNothing) {
  fs::create_directories(folder());
  write_file(companion("a", ""), "x");
  // Ids containing a dot or path parts are refused before anything is removed.
  EXPECT_EQ(command("desktop_sqlite_delete", "a.b").error, "database id contains unsupported characters");
  EXPECT_EQ(command("desktop_sqlite_delete", "../sqlite/kest_a").error, "database id contains unsupported characters");
  EXPECT_TRUE(fs::exists(companion("a", "")));
}

TEST_F(SqliteBackup, DeleteStopsAtTheFirstRemovalThatFails) {
  // In each round one companion is made a directory, so removing it fails. The files listed before
  // it are gone, and it and every later one remain, which shows removal goes in kCompanions order.
  // For example, blocking -wal removes the database and .bak but nothing after them.
  const std::size_t count = std::size(kCompanions);
  for (std::size_t blocked = 0; blocked < count; ++blocked) {
    fs::remove_all(folder());
    fs::create_directories(folder());
    for (std::size_t i = 0; i < count; ++i) {
      if (i == blocked) {
        fs::create_directories(companion("d", kCompanions[i]));
      } else {
        write_file(companion("d", kCompanions[i]), "x");
      }
    }
    EXPECT_EQ(command("desktop_sqlite_delete", "d").error, "Is a directory (os error 21)") << kCompanions[blocked];
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(fs::exists(companion("d", kCompanions[i])), i >= blocked)
          << "blocked at \"" << kCompanions[blocked] << "\", file \"" << kCompanions[i] << "\"";
    }
  }
}

}  // namespace
}  // namespace halvane::testing
