// Read-only access to existing databases: the vault state and read_existing,
// which must never change a database or create a file.
#include <gtest/gtest.h>

#include "sqlite/connection.h"
#include "support/sqlite_fixture.h"

namespace halvane::testing {
namespace {

// Tests desktop_sqlite_vault_state and desktop_sqlite_read_existing against databases built
// beforehand through desktop_sqlite_exec. make() builds a database for a given id, and content()
// fingerprints its schema and table t through a read-only RawDb, so looking at the file does not
// change it. The tests check several things: missing databases and folders are not created, only
// the first statement runs, writing statements are refused with "Recovery storage is read only",
// and ATTACH cannot reach other files. Vault-state cases show which value shapes are answered and
// which errors each one gives.
class SqliteReadOnly : public SqliteTest {
 protected:
  void make(const std::string& sql, const std::string& id = "r") {
    ok("desktop_sqlite_exec", json{{"userId", id}, {"sql", sql}});
  }
  Answer vault_state(const std::string& id = "r") { return call("desktop_sqlite_vault_state", json{{"userId", id}}); }
  Answer read(const std::string& sql, const json& args = json::array(), const std::string& id = "r") {
    return call("desktop_sqlite_read_existing", json{{"userId", id}, {"sql", sql}, {"args", args}});
  }
  // Joins every schema entry and every value of t into one string split by "|". value_or("")
  // covers a group_concat that comes back empty, which happens when t is missing or has no rows.
  std::string content(const std::string& id = "r") {
    RawDb look(db(id), SQLITE_OPEN_READONLY);
    return look.text("SELECT group_concat(name || ':' || sql, ';') FROM sqlite_master").value_or("") + "|" +
           look.text("SELECT group_concat(v) FROM t").value_or("");
  }
};

TEST_F(SqliteReadOnly, VaultStateOfAMissingDatabaseIsNullAndCreatesNothing) {
  Answer answer = vault_state();
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, nullptr);
  // The absence of folder() shows that asking for the state of a missing database made no
  // directory.
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(SqliteReadOnly, VaultStateCases) {
  // A case with a null `error` must succeed with `expected` as its value. Otherwise only the error
  // text is compared.
  struct Case {
    const char* setup;
    json expected;  // null, a string, or
    const char* error;
  };
  // A missing table, or no vault_client_v2 row, answers null. Text is returned as stored, empty
  // and non-ASCII included. Any other storage class is refused with its class named. Text that is
  // not valid UTF-8 is refused with the offending byte's offset: 'a' then 0xFF fails at offset 1.
  const Case cases[] = {
      {"CREATE TABLE other(x)", nullptr, nullptr},
      {"CREATE TABLE meta(key, value)", nullptr, nullptr},
      {"CREATE TABLE meta(key, value); INSERT INTO meta VALUES('other', 'y')", nullptr, nullptr},
      {"CREATE TABLE meta(key, value); INSERT INTO meta VALUES('vault_client_v2', 'x')", "x", nullptr},
      {"CREATE TABLE meta(key, value); INSERT INTO meta VALUES('vault_client_v2', '')", "", nullptr},
      {"CREATE TABLE meta(key, value); INSERT INTO meta VALUES('vault_client_v2', 'é{\"a\":1}')", "é{\"a\":1}",
       nullptr},
      {"CREATE TABLE meta(key, value); INSERT INTO meta VALUES('vault_client_v2', NULL)", nullptr,
       "Invalid column type Null at index: 0, name: value"},
      {"CREATE TABLE meta(key, value); INSERT INTO meta VALUES('vault_client_v2', 7)", nullptr,
       "Invalid column type Integer at index: 0, name: value"},
      {"CREATE TABLE meta(key, value); INSERT INTO meta VALUES('vault_client_v2', 1.5)", nullptr,
       "Invalid column type Real at index: 0, name: value"},
      {"CREATE TABLE meta(key, value); INSERT INTO meta VALUES('vault_client_v2', x'00')", nullptr,
       "Invalid column type Blob at index: 0, name: value"},
      {"CREATE TABLE meta(key, value); INSERT INTO meta VALUES('vault_client_v2', CAST(x'61FF' AS TEXT))", nullptr,
       "the stored vault state is not valid UTF-8 text (invalid byte at offset 1)"},
      {"CREATE TABLE meta(k, value)", nullptr, "no such column: key"},
      {"CREATE TABLE meta(key, v)", nullptr, "no such column: value"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own id (v0, v1, ...), so one setup's table never meets another's.
    std::string id = "v" + std::to_string(n++);
    make(c.setup, id);
    Answer answer = vault_state(id);
    if (c.error != nullptr) {
      EXPECT_EQ(answer.error, c.error) << c.setup;
    } else {
      ASSERT_TRUE(answer.ok) << c.setup << ": " << answer.error;
      EXPECT_EQ(answer.value, c.expected) << c.setup;
    }
  }
}

TEST_F(SqliteReadOnly, VaultStateOfAFileThatIsNotADatabase) {
  fs::create_directories(folder());
  // A file of 4096 'g' bytes exists where the database should be, but it has no SQLite header.
  write_file(db("r"), std::string(4096, 'g'));
  EXPECT_EQ(vault_state().error, "file is not a database");
}

TEST_F(SqliteReadOnly, ReadExistingOfAMissingDatabaseFailsAndCreatesNothing) {
  // The first call leaves even data_dir absent. With the folder made by hand, the second call
  // still leaves it empty.
  EXPECT_EQ(read("SELECT 1").error, "unable to open database file: " + db("r").string());
  EXPECT_FALSE(fs::exists(data_dir()));
  fs::create_directories(folder());
  EXPECT_EQ(read("SELECT 1").error, "unable to open database file: " + db("r").string());
  EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(SqliteReadOnly, ReadExistingAnswersRowsAsAllDoes) {
  make(
      "CREATE TABLE t(v, w); INSERT INTO t VALUES(1, 'a'); INSERT INTO t VALUES(2.5, x'FF'); "
      "INSERT INTO t VALUES(NULL, CAST(x'61FF' AS TEXT))");
  const std::string sql = "SELECT v, w, v AS w2 FROM t WHERE rowid >= ? ORDER BY rowid";
  Answer answer = read(sql, json::array({1}));
  ASSERT_TRUE(answer.ok) << answer.error;
  // read_existing must answer exactly as desktop_sqlite_all does on the same query: real, blob and
  // invalid UTF-8 values, and the duplicated v column, all included.
  EXPECT_EQ(answer.value, ok("desktop_sqlite_all", json{{"userId", "r"}, {"sql", sql}, {"args", json::array({1})}}));
  EXPECT_EQ(answer.value.size(), 3u);
  EXPECT_EQ(read("SELECT ?1 AS a", json::array({1, 2})).error,
            "Wrong number of parameters passed to query. Got 2, needed 1");
  EXPECT_EQ(read("SELEC 1").error, "near \"SELEC\": syntax error in SELEC 1 at offset 0");
  EXPECT_EQ(read("").error, "the SQL text holds no statement");
}

TEST_F(SqliteReadOnly, WritingStatementsAreRefusedAndChangeNothing) {
  make("CREATE TABLE t(v); INSERT INTO t VALUES(1); CREATE TABLE gone(x)");
  const std::string before = content();
  for (const char* sql : {"INSERT INTO t VALUES(2)", "UPDATE t SET v = 3", "DELETE FROM t", "REPLACE INTO t VALUES(4)",
                          "CREATE TABLE x(a)", "DROP TABLE gone", "CREATE INDEX i ON t(v)", "ALTER TABLE t ADD w",
                          "PRAGMA user_version=5", "VACUUM", "ANALYZE", "INSERT INTO t VALUES(5) RETURNING v",
                          "PRAGMA journal_mode=DELETE", "BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"}) {
    EXPECT_EQ(read(sql).error, "Recovery storage is read only") << sql;
  }
  EXPECT_EQ(content(), before);
  RawDb look(db("r"));
  EXPECT_EQ(look.text("PRAGMA user_version"), "0");
  EXPECT_EQ(look.text("PRAGMA journal_mode"), "wal");
}

TEST_F(SqliteReadOnly, StatementsSqliteCountsAsReadOnlyPassAndStillWriteNothing) {
  make("CREATE TABLE t(v); CREATE INDEX iv ON t(v); INSERT INTO t VALUES(1)");
  const std::string before = content();
  for (const char* sql : {"BEGIN", "BEGIN DEFERRED", "SAVEPOINT s", "PRAGMA user_version", "PRAGMA query_only=OFF",
                          "WITH c AS (SELECT 1 AS one) SELECT one FROM c"}) {
    Answer answer = read(sql);
    EXPECT_TRUE(answer.ok) << sql << ": " << answer.error;
  }
  // The BEGIN above is gone by now: each call runs on its own connection, so a separate COMMIT
  // finds no transaction.
  EXPECT_EQ(read("COMMIT").error, "cannot commit - no transaction is active");
  EXPECT_EQ(read("REINDEX").error, "Recovery storage is read only");
  // ATTACH passes the statement test, but no file beside the database is reached.
  const fs::path attached = folder() / "attached.db";
  EXPECT_EQ(read("ATTACH ?1 AS other", json::array({attached.string()})).error, sqlite::kOtherFilesRefused);
  EXPECT_FALSE(fs::exists(attached));
  EXPECT_EQ(content(), before);
}

TEST_F(SqliteReadOnly, OnlyTheFirstStatementOfTheTextRuns) {
  make("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
  // The INSERT after the first statement is ignored without an error, and content() shows only the
  // value 1.
  Answer answer = read("SELECT v FROM t; INSERT INTO t VALUES(2)");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, json::parse(R"([{"v":1}])"));
  EXPECT_EQ(content(), "t:CREATE TABLE t(v)|1");
}

TEST_F(SqliteReadOnly, RefusedIdsCreateNothing) {
  // Ids holding '.' or '/' and the empty id are refused before any path is made, so data_dir never
  // appears.
  EXPECT_EQ(read("SELECT 1", json::array(), "a.b").error, "database id contains unsupported characters");
  EXPECT_EQ(read("SELECT 1", json::array(), "").error, "missing database id");
  EXPECT_EQ(vault_state("x/y").error, "database id contains unsupported characters");
  EXPECT_FALSE(fs::exists(data_dir()));
}

}  // namespace
}  // namespace halvane::testing
