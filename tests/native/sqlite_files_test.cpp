// Local database files and connections: ids, paths, companion files and the
// settings of every connection, on real files in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "sqlite/connection.h"
#include "sqlite/database_files.h"
#include "support/sqlite_fixture.h"

namespace halvane::testing {
namespace {

using sqlite::safe_name;

TEST(SqliteIds, AcceptedIdsNameTheirFile) {
  // An accepted id is wrapped as "kest_" + id + ".db" with its case kept.
  EXPECT_EQ(*safe_name("A-b_9"), "kest_A-b_9.db");
  EXPECT_EQ(*safe_name("a-b_9"), "kest_a-b_9.db");
  EXPECT_EQ(*safe_name("flat_v1_w1"), "kest_flat_v1_w1.db");
  // Three hundred characters are still accepted, so no length limit applies in safe_name.
  EXPECT_EQ(*safe_name(std::string(300, 'x')), "kest_" + std::string(300, 'x') + ".db");
}

TEST(SqliteIds, RefusedIds) {
  // An empty id has its own message, separate from the one for bad characters.
  EXPECT_EQ(safe_name("").error(), "missing database id");
  for (const std::string& id : std::vector<std::string>{"a.b", "../x", "x/y", "x\\y", "\xC3\xA9", "a b", " a", "a\t",
                                                        "a\nb", "\xEF\xBC\xA1", "\xD9\xA1", std::string("a\0b", 3)}) {
    // Dots, slashes, backslashes, white space, any non-ASCII bytes and an embedded NUL are all
    // refused with the same text.
    EXPECT_EQ(safe_name(id).error(), "database id contains unsupported characters") << id;
  }
}

// Reuses the SqliteTest fixture, whose folder and command helpers the tests below call.
class SqliteFiles : public SqliteTest {};

TEST_F(SqliteFiles, DbPathMakesTheFolderBeforeItChecksTheId) {
  auto bad = sqlite::db_path(data_dir(), "a.b");
  EXPECT_EQ(bad.error(), "database id contains unsupported characters");
  // The folder is created even though the id is refused, and nothing is put inside it.
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_TRUE(fs::is_empty(folder()));
  EXPECT_EQ(sqlite::db_path(data_dir(), "").error(), "missing database id");

  auto good = sqlite::db_path(data_dir(), "A-b_9");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, folder() / "kest_A-b_9.db");
  // The resolved path is absolute and lies directly in folder().
  EXPECT_TRUE(good->is_absolute());
  EXPECT_FALSE(fs::exists(*good));  // resolving creates no database
}

TEST_F(SqliteFiles, FolderThatCannotBeMadeAnswersTheSystemText) {
  fs::create_directories(data_dir().parent_path());
  // A regular file sits where the data directory should be, so creating the folder fails. The
  // system's error text, errno 20, is passed through unchanged by db_path and by a command.
  write_file(data_dir(), "a file where the data directory should be");
  EXPECT_EQ(sqlite::db_path(data_dir(), "a").error(), "Not a directory (os error 20)");
  EXPECT_EQ(error("desktop_sqlite_all", R"({"userId":"a","sql":"SELECT 1","args":[]})"),
            "Not a directory (os error 20)");
}

TEST_F(SqliteFiles, RefusedIdLeavesAnEmptyFolderForReadWriteCommandsAndNothingForReadOnlyOnes) {
  struct Case {
    const char* command;
    const char* payload;
    const char* text;
  };
  const Case read_write[] = {
      {"desktop_sqlite_all", R"({"userId":"a.b","sql":"SELECT 1","args":[]})",
       "database id contains unsupported characters"},
      {"desktop_sqlite_first", R"({"userId":"../x","sql":"SELECT 1","args":[]})",
       "database id contains unsupported characters"},
      {"desktop_sqlite_run", R"({"userId":"x/y","sql":"SELECT 1","args":[]})",
       "database id contains unsupported characters"},
      {"desktop_sqlite_exec", R"({"userId":"a b","sql":"SELECT 1"})", "database id contains unsupported characters"},
      {"desktop_sqlite_transaction", R"({"userId":"é","statements":[]})",
       "database id contains unsupported characters"},
      {"desktop_sqlite_backup", R"({"userId":""})", "missing database id"},
      {"desktop_sqlite_restore", R"({"userId":"a.b"})", "database id contains unsupported characters"},
      {"desktop_sqlite_delete", R"({"userId":"a.b"})", "database id contains unsupported characters"},
      {"desktop_workspace_read", R"({"userId":"flat_v1_a.b","buckets":["meta"]})",
       "database id contains unsupported characters"},
      {"desktop_workspace_commit", R"({"userId":"flat_v1_a/b","expectedCounter":0,"writes":[]})",
       "database id contains unsupported characters"},
  };
  for (const auto& c : read_write) {
    // Each case starts with no data directory at all, so a folder found afterwards was made by
    // that command.
    fs::remove_all(data_dir());
    EXPECT_EQ(error(c.command, c.payload), c.text) << c.command;
    // Read-write commands create the folder before refusing the id, and leave it empty.
    EXPECT_TRUE(fs::is_directory(folder())) << c.command;
    EXPECT_TRUE(fs::is_empty(folder())) << c.command;
  }
  const Case read_only[] = {
      {"desktop_sqlite_vault_state", R"({"userId":"a.b"})", "database id contains unsupported characters"},
      {"desktop_sqlite_read_existing", R"({"userId":"","sql":"SELECT 1","args":[]})", "missing database id"},
  };
  for (const auto& c : read_only) {
    fs::remove_all(data_dir());
    EXPECT_EQ(error(c.command, c.payload), c.text) << c.command;
    // Read-only commands refuse the id without touching the disk, so not even the data directory
    // appears.
    EXPECT_FALSE(fs::exists(data_dir())) << c.command;
  }
}

TEST_F(SqliteFiles, IdsThatDifferInCaseAreDifferentFiles) {
  ok("desktop_sqlite_exec", json::parse(R"~({"userId":"A-b_9","sql":"CREATE TABLE t(x)"})~"));
  ok("desktop_sqlite_exec", json::parse(R"~({"userId":"a-b_9","sql":"CREATE TABLE u(x)"})~"));
  EXPECT_TRUE(fs::exists(db("A-b_9")));
  EXPECT_TRUE(fs::exists(db("a-b_9")));
  RawDb upper(db("A-b_9"));
  // The upper-case id's file holds only table t, which shows the two ids did not share one file.
  EXPECT_EQ(upper.text("SELECT group_concat(name) FROM sqlite_master"), "t");
}

TEST_F(SqliteFiles, ReadWriteOpenCreatesTheFileWithItsLogWhileOpen) {
  auto path = sqlite::db_path(data_dir(), "fresh");
  ASSERT_TRUE(path);
  {
    auto connection = sqlite::open(*path);
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_TRUE(fs::exists(*path));
    ASSERT_TRUE(connection->exec("CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
    // The write-ahead log and shared-memory files exist only while a connection is open after a
    // write.
    EXPECT_TRUE(fs::exists(companion("fresh", "-wal")));
    EXPECT_TRUE(fs::exists(companion("fresh", "-shm")));

    RawDb look(*path);
    // journal_mode is stored in the file, so a separate raw connection can see it.
    EXPECT_EQ(look.text("PRAGMA journal_mode"), "wal");
    // The settings of the connection itself.
    auto setting = [&](const char* sql) {
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(connection->get(), sql, -1, &statement, nullptr);
      sqlite3_step(statement);
      std::string value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      sqlite3_finalize(statement);
      return value;
    };
    EXPECT_EQ(setting("PRAGMA foreign_keys"), "1");
    EXPECT_EQ(setting("PRAGMA busy_timeout"), "5000");
  }
  EXPECT_FALSE(fs::exists(companion("fresh", "-wal")));  // SQLite removes them at the last close
  EXPECT_FALSE(fs::exists(companion("fresh", "-shm")));
}

TEST_F(SqliteFiles, TransactionIsRolledBackWhenItGoesUnlessCommitted) {
  auto path = sqlite::db_path(data_dir(), "tx");
  ASSERT_TRUE(path);
  auto connection = sqlite::open(*path);
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(connection->exec("CREATE TABLE t(x)"));
  using Mode = sqlite::Transaction::Mode;
  for (Mode mode : {Mode::Deferred, Mode::Immediate}) {
    {
      // Letting this transaction go out of scope without commit rolls back its insert and ends the
      // transaction.
      auto dropped = sqlite::Transaction::begin(*connection, mode);
      ASSERT_TRUE(dropped) << dropped.error();
      ASSERT_TRUE(connection->exec("INSERT INTO t VALUES('dropped')"));
      EXPECT_TRUE(connection->in_transaction());
    }
    EXPECT_FALSE(connection->in_transaction());
    auto kept = sqlite::Transaction::begin(*connection, mode);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_TRUE(connection->exec("INSERT INTO t VALUES('kept')"));
    ASSERT_TRUE(kept->commit());
    EXPECT_FALSE(connection->in_transaction());
  }
  // A transaction cannot begin inside another; the open one is left as it is.
  auto outer = sqlite::Transaction::begin(*connection, Mode::Deferred);
  ASSERT_TRUE(outer);
  auto inner = sqlite::Transaction::begin(*connection, Mode::Immediate);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error(), "cannot start a transaction within a transaction");
  EXPECT_TRUE(connection->in_transaction());
  ASSERT_TRUE(outer->commit());
  RawDb look(*path);
  // One "kept" row per mode, once for Deferred and once for Immediate. Neither "dropped" row is
  // left.
  EXPECT_EQ(look.text("SELECT group_concat(x) FROM t"), "kept,kept");
}

TEST_F(SqliteFiles, RollbackJournalDatabaseTurnsToWriteAheadLogOnFirstOpen) {
  fs::create_directories(folder());
  {
    RawDb elsewhere(db("legacy"));
    // The database is made outside the command path in rollback-journal mode with one row.
    elsewhere.exec("PRAGMA journal_mode=DELETE; CREATE TABLE t(x); INSERT INTO t VALUES(7)");
  }
  // The row is still read after the command opens the file and switches its journal mode.
  EXPECT_EQ(ok("desktop_sqlite_all", json::parse(R"({"userId":"legacy","sql":"SELECT x FROM t","args":[]})")),
            json::parse(R"([{"x":7}])"));
  RawDb look(db("legacy"));
  EXPECT_EQ(look.text("PRAGMA journal_mode"), "wal");
}

TEST_F(SqliteFiles, ForeignKeysAreEnforced) {
  ok("desktop_sqlite_exec",
     json{{"userId", "fk"},
          {"sql", "CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(p INTEGER REFERENCES p(id))"}});
  EXPECT_EQ(
      error("desktop_sqlite_run", json{{"userId", "fk"}, {"sql", "INSERT INTO c VALUES(5)"}, {"args", json::array()}}),
      "FOREIGN KEY constraint failed");
}

TEST_F(SqliteFiles, FileThatIsNotADatabaseFailsAtTheJournalModeAndStaysAsItWas) {
  fs::create_directories(folder());
  // 8192 bytes that are not a SQLite header. The failed open must leave them byte for byte
  // unchanged.
  const std::string garbage(8192, 'g');
  write_file(db("junk"), garbage);
  EXPECT_EQ(error("desktop_sqlite_all", R"({"userId":"junk","sql":"SELECT 1","args":[]})"), "file is not a database");
  EXPECT_EQ(read_file(db("junk")), garbage);
}

TEST_F(SqliteFiles, FileThatCannotBeOpenedNamesItsPath) {
  // A directory at the database path makes the open fail, and the message ends with that path.
  fs::create_directories(db("dir"));
  EXPECT_EQ(error("desktop_sqlite_all", R"({"userId":"dir","sql":"SELECT 1","args":[]})"),
            "unable to open database file: " + db("dir").string());
}

TEST_F(SqliteFiles, RemoveIfExists) {
  fs::create_directories(folder());
  // A missing file counts as success.
  EXPECT_TRUE(sqlite::remove_if_exists(folder() / "absent"));
  write_file(folder() / "present", "x");
  EXPECT_TRUE(sqlite::remove_if_exists(folder() / "present"));
  EXPECT_FALSE(fs::exists(folder() / "present"));
  fs::create_directories(folder() / "folder");
  // A directory is refused with the system text, errno 21, and is left in place.
  EXPECT_EQ(sqlite::remove_if_exists(folder() / "folder").error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(folder() / "folder"));
}

TEST_F(SqliteFiles, BackupPathLiesBesideTheDatabase) {
  // The backup name appends ".bak" to the whole file name, extension included.
  EXPECT_EQ(sqlite::backup_path(folder() / "kest_x.db"), folder() / "kest_x.db.bak");
}

TEST_F(SqliteFiles, ReadOnlyOpenCreatesNothing) {
  // open_read_only takes the data directory and an id. It fails, naming the database path, and
  // creates neither the file nor the directory.
  auto connection = sqlite::open_read_only(data_dir(), "none");
  EXPECT_EQ(connection.error(), "unable to open database file: " + db("none").string());
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(SqliteFiles, StatementWaitsForAnotherWriterThenFailsAsLocked) {
  ok("desktop_sqlite_exec", json::parse(R"~({"userId":"busy","sql":"CREATE TABLE t(x)"})~"));
  RawDb holder(db("busy"));
  // BEGIN IMMEDIATE holds the write lock, so the command waits out its busy timeout (5000 ms, as
  // read above) and then reports "database is locked".
  holder.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(1)");
  EXPECT_EQ(error("desktop_sqlite_run", R"~({"userId":"busy","sql":"INSERT INTO t VALUES(2)","args":[]})~"),
            "database is locked");
  holder.exec("ROLLBACK");
  // Once the lock is released, the same insert succeeds and answers 1.
  EXPECT_EQ(ok("desktop_sqlite_run", json::parse(R"~({"userId":"busy","sql":"INSERT INTO t VALUES(2)","args":[]})~")),
            1);
}

}  // namespace
}  // namespace halvane::testing
