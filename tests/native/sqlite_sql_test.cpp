// The generic SQL commands, driven through the router with JSON payloads, on
// real database files.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <utility>

#include "sqlite/connection.h"
#include "sqlite/sql_values.h"
#include "support/sqlite_fixture.h"
#include "support/temp_dir.h"

namespace halvane::testing {
namespace {

// Drives the generic SQL commands (all, first, run, exec and transaction) through the router with
// JSON payloads, each on a real database file for the id "q". The fixture wraps each command:
// all() expects success and returns rows, the *_error and Answer helpers return failures, and
// count() reads a table's size through all(). Sections cover how JSON arguments bind, how results
// map back to JSON, how parameters are numbered, the errors for bad SQL, what each command runs,
// how transactions roll back, how statement lists are decoded and what they refuse, and the
// refusal of every way SQL can reach files beside the database.
class SqliteSql : public SqliteTest {
 protected:
  json all(const std::string& sql, const json& args = json::array(), const std::string& id = "q") {
    return ok("desktop_sqlite_all", json{{"userId", id}, {"sql", sql}, {"args", args}});
  }
  std::string all_error(const std::string& sql, const json& args = json::array()) {
    return error("desktop_sqlite_all", json{{"userId", "q"}, {"sql", sql}, {"args", args}});
  }
  Answer run(const std::string& sql, const json& args = json::array()) {
    return call("desktop_sqlite_run", json{{"userId", "q"}, {"sql", sql}, {"args", args}});
  }
  Answer exec(const std::string& sql) { return call("desktop_sqlite_exec", json{{"userId", "q"}, {"sql", sql}}); }
  Answer transaction(const json& statements) {
    return call("desktop_sqlite_transaction", json{{"userId", "q"}, {"statements", statements}});
  }
  void schema(const std::string& sql) {
    Answer answer = exec(sql);
    ASSERT_TRUE(answer.ok) << answer.error;
  }
  std::int64_t count(const std::string& table) {
    // Goes through all() itself, so a count also checks that the command answers integers.
    return all("SELECT count(*) AS n FROM " + table)[0]["n"].get<std::int64_t>();
  }
};

// ---- binding ---------------------------------------------------------------

struct BindCase {
  const char* argument;  // JSON text of the one argument
  const char* type;      // typeof() of the bound value
  const char* back;      // JSON text of the value read back
};

// Test names that stay the same from one run to the next.
std::string label(const char* text) {
  std::string out;
  for (const char* c = text; *c != '\0'; ++c) out += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return out;
}
void PrintTo(const BindCase& c, std::ostream* out) { *out << label(c.argument); }

class SqliteBinding : public SqliteSql, public ::testing::WithParamInterface<BindCase> {};

TEST_P(SqliteBinding, ArgumentBindsByItsJsonForm) {
  const auto& c = GetParam();
  // ?1 appears twice and both uses bind the one argument, so typeof and the value describe the
  // same binding.
  json row = all("SELECT typeof(?1) AS t, ?1 AS v", json::array({json::parse(c.argument)}))[0];
  EXPECT_EQ(row["t"], c.type) << c.argument;
  json back = json::parse(c.back);
  EXPECT_EQ(row["v"], back) << c.argument;
  // Compares the number's kind as well as its value, so 5 and 5.0 count as different results.
  EXPECT_EQ(row["v"].is_number_float(), back.is_number_float()) << c.argument;
}

// Booleans bind as 0 or 1, and integers within int64, -0 included, bind as integers. A number with
// a fraction or exponent binds as real, and so does any integer outside int64, such as
// 9223372036854775808, which reads back as 9223372036854775808.0. Strings bind as text. Arrays and
// objects bind as their compact JSON text with keys sorted, so {"b":1,"a":2} becomes
// {"a":2,"b":1}.
INSTANTIATE_TEST_SUITE_P(JsonToSql, SqliteBinding,
                         ::testing::Values(BindCase{"null", "null", "null"}, BindCase{"true", "integer", "1"},
                                           BindCase{"false", "integer", "0"}, BindCase{"5", "integer", "5"},
                                           BindCase{"-0", "integer", "0"}, BindCase{"5.0", "real", "5.0"},
                                           BindCase{"-0.0", "real", "-0.0"}, BindCase{"1e3", "real", "1000.0"},
                                           BindCase{"1.5", "real", "1.5"},
                                           BindCase{"9223372036854775807", "integer", "9223372036854775807"},
                                           BindCase{"-9223372036854775808", "integer", "-9223372036854775808"},
                                           BindCase{"9223372036854775808", "real", "9223372036854775808.0"},
                                           BindCase{"18446744073709551615", "real", "18446744073709551615.0"},
                                           BindCase{"18446744073709551616", "real", "18446744073709551616.0"},
                                           BindCase{"-9223372036854775809", "real", "-9223372036854775809.0"},
                                           BindCase{R"("text")", "text", R"("text")"},
                                           BindCase{R"("a\u0000b")", "text", R"("a\u0000b")"},
                                           BindCase{"[1,2]", "text", R"("[1,2]")"},
                                           BindCase{R"({"b":1,"a":2})", "text", R"("{\"a\":2,\"b\":1}")"},
                                           BindCase{R"([{"z":{"y":[true,null],"x":1.0}}, "é\"\n"])", "text",
                                                    R"("[{\"z\":{\"x\":1.0,\"y\":[true,null]}},\"é\\\"\\n\"]")"},
                                           BindCase{"[]", "text", R"("[]")"}, BindCase{"{}", "text", R"("{}")"}));

TEST_F(SqliteSql, StringsKeepTheirNulCharactersAndValuesAreNeverBlobs) {
  // hex 610062 shows the NUL byte kept inside the text and not cutting it short.
  json row = all("SELECT hex(?1) AS h, typeof(?1) AS t", json::parse(R"(["a\u0000b"])"))[0];
  EXPECT_EQ(row["h"], "610062");
  EXPECT_EQ(row["t"], "text");
  EXPECT_EQ(all("SELECT ?1 AS v", json::parse(R"(["a\u0000b"])"))[0]["v"], std::string("a\0b", 3));
  json arguments = json::parse(R"([null, true, 1, 1.5, 9223372036854775808, "s", [1], {"a":1}])");
  // Every JSON kind, including arrays, objects and an out-of-range integer, binds to something
  // other than a blob.
  for (const auto& argument : arguments) {
    EXPECT_NE(all("SELECT typeof(?1) AS t", json::array({argument}))[0]["t"], "blob") << argument.dump();
  }
}

TEST_F(SqliteSql, StoredArraysAndObjectsAreCompactJsonInByteOrder) {
  schema("CREATE TABLE t(v)");
  ASSERT_TRUE(run("INSERT INTO t VALUES(?)", json::parse(R"([[1,2]])")).ok);
  // The key order follows bytes: "B" (0x42) comes before "a" (0x61) and "b", and "é" (starting
  // 0xC3) comes last.
  ASSERT_TRUE(run("INSERT INTO t VALUES(?)", json::parse(R"([{"b":1,"a":2,"B":3,"é":4}])")).ok);
  RawDb look(db("q"));
  EXPECT_EQ(look.text("SELECT v FROM t WHERE rowid=1"), "[1,2]");
  EXPECT_EQ(look.text("SELECT v FROM t WHERE rowid=2"), "{\"B\":3,\"a\":2,\"b\":1,\"\xC3\xA9\":4}");
  EXPECT_EQ(look.text("SELECT typeof(v) FROM t WHERE rowid=1"), "text");
}

// ---- result values ---------------------------------------------------------

TEST_F(SqliteSql, ResultValuesByStorageClass) {
  // Blobs come back as lists of byte values, and the empty blob as []. Both infinities come back
  // as null. An expression with no alias is named by its own text, "1+1".
  json row =
      all("SELECT NULL AS n, 42 AS i, -9223372036854775808 AS min, 1.5 AS r, 'x' AS s, x'0001FF' AS b, "
          "x'' AS e, 1e999 AS inf, -1e999 AS ninf, 1+1")[0];
  EXPECT_EQ(row, json::parse(R"({"n":null,"i":42,"min":-9223372036854775808,"r":1.5,"s":"x","b":[0,1,255],
                                  "e":[],"inf":null,"ninf":null,"1+1":2})"));
  EXPECT_TRUE(row["i"].is_number_integer());
  EXPECT_TRUE(row["r"].is_number_float());
}

TEST_F(SqliteSql, ClassIsThatOfEachValueNotOfTheColumn) {
  // The column is declared INTEGER, but the answer follows each stored value's own class: 1, 'a'
  // and 2.5.
  schema("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES(1); INSERT INTO t VALUES('a'); INSERT INTO t VALUES(2.5)");
  EXPECT_EQ(all("SELECT v FROM t ORDER BY rowid"), json::parse(R"([{"v":1},{"v":"a"},{"v":2.5}])"));
}

TEST_F(SqliteSql, LaterColumnOfTheSameNameWins) {
  // Both columns are named "a", so the row holds one key, and the later value, 2, wins.
  EXPECT_EQ(all("SELECT 1 AS a, 2 AS a"), json::parse(R"([{"a":2}])"));
}

TEST_F(SqliteSql, InvalidUtf8TextComesBackLossy) {
  struct Case {
    const char* hex;
    const char* expected;
  };
  // Counts of replacement characters: a truncated sequence gives one. C0AF gives two because C0
  // can never start a sequence. The encoded surrogate gives three and the sequence beyond U+10FFFF
  // gives four, one for each byte. Valid sequences pass through unchanged.
  const Case cases[] = {
      {"61FF62",
       "a\xEF\xBF\xBD"
       "b"},
      {"E282", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
      {"E28261",
       "\xEF\xBF\xBD"
       "a"},
      {"C0AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                              // overlong form
      {"EDA080", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                // surrogate
      {"F4908080", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {"F09F9880", "\xF0\x9F\x98\x80"},                                  // valid four-byte character
      {"C3A9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(all(std::string("SELECT CAST(x'") + c.hex + "' AS TEXT) AS t")[0]["t"], c.expected) << c.hex;
    // The answer is valid JSON text.
    EXPECT_NO_THROW(all(std::string("SELECT CAST(x'") + c.hex + "' AS TEXT) AS t").dump()) << c.hex;
  }
}

// ---- parameters ------------------------------------------------------------

TEST_F(SqliteSql, ParametersBindBySqliteNumbering) {
  // ?2 and ?1 take the argument at their number, whatever order they appear in the text.
  EXPECT_EQ(all("SELECT ?2 AS b, ?1 AS a", json::array({1, 2})), json::parse(R"([{"a":1,"b":2}])"));
  // :x and :y are numbered 1 and 2 in order of first use. The second :x reuses number 1, so two
  // arguments fill three uses.
  EXPECT_EQ(all("SELECT :x AS x, :y AS y, :x AS z", json::array({"X", "Y"})),
            json::parse(R"([{"x":"X","y":"Y","z":"X"}])"));
  EXPECT_EQ(all("SELECT ?, ?", json::array({1, 2}))[0].size(), 1u);  // both columns are named "?"
}

TEST_F(SqliteSql, WrongNumberOfArgumentsRunsNothing) {
  schema("CREATE TABLE t(a, b)");
  const std::string insert = "INSERT INTO t VALUES(?, ?)";
  // Too few and too many arguments are both refused before the statement runs, as the final count
  // of 0 shows.
  EXPECT_EQ(run(insert, json::array({1})).error, "Wrong number of parameters passed to query. Got 1, needed 2");
  EXPECT_EQ(run(insert, json::array({1, 2, 3})).error, "Wrong number of parameters passed to query. Got 3, needed 2");
  EXPECT_EQ(run(insert, json::array({1, 2, 3, 4, 5})).error,
            "Wrong number of parameters passed to query. Got 5, needed 2");
  EXPECT_EQ(all_error("SELECT 1", json::array({1})), "Wrong number of parameters passed to query. Got 1, needed 0");
  // The needed count is the highest parameter number: ?3 alone needs three arguments.
  EXPECT_EQ(all_error("SELECT ?3", json::array({1})), "Wrong number of parameters passed to query. Got 1, needed 3");
  EXPECT_EQ(count("t"), 0);
}

// ---- failures of the SQL text ---------------------------------------------

TEST_F(SqliteSql, PrepareFailuresWithAndWithoutAnOffset) {
  schema("CREATE TABLE t(a)");
  // The offset is where the error starts in the text, so two leading spaces move it from 0 to 2.
  // Errors without a position, such as a missing table or incomplete input, carry no SQL text or
  // offset.
  EXPECT_EQ(all_error("SELEC 1"), "near \"SELEC\": syntax error in SELEC 1 at offset 0");
  EXPECT_EQ(all_error("  SELEC 1"), "near \"SELEC\": syntax error in   SELEC 1 at offset 2");
  EXPECT_EQ(all_error("SELECT zz FROM t"), "no such column: zz in SELECT zz FROM t at offset 7");
  EXPECT_EQ(all_error("SELECT * FROM nope"), "no such table: nope");
  EXPECT_EQ(all_error("SELECT 1,"), "incomplete input");
}

TEST_F(SqliteSql, TextWithoutAStatementFailsEveryCommandButExec) {
  // Empty text, whitespace, a lone comment and a comment followed by ";" all hold no statement.
  // exec accepts them and answers null, while every other command refuses them.
  for (const char* sql : {"", "   ", "-- only a comment", "/* c */ ;"}) {
    EXPECT_EQ(all_error(sql), "the SQL text holds no statement") << sql;
    EXPECT_EQ(error("desktop_sqlite_first", json{{"userId", "q"}, {"sql", sql}, {"args", json::array()}}),
              "the SQL text holds no statement");
    EXPECT_EQ(run(sql).error, "the SQL text holds no statement");
    EXPECT_EQ(transaction(json::array({json{{"sql", sql}}})).error, "the SQL text holds no statement");
    Answer script = exec(sql);
    EXPECT_TRUE(script.ok) << sql << ": " << script.error;
    EXPECT_EQ(script.value, nullptr);
  }
}

// ---- all and first ---------------------------------------------------------

TEST_F(SqliteSql, AllAnswersRowsInOrderAndRunsOnlyTheFirstStatement) {
  schema("CREATE TABLE t(a); INSERT INTO t VALUES(3); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)");
  EXPECT_EQ(all("SELECT a FROM t ORDER BY a"), json::parse(R"([{"a":1},{"a":2},{"a":3}])"));
  EXPECT_EQ(all("SELECT a FROM t WHERE a > 5"), json::array());
  // The DELETE after the SELECT is ignored, so the count stays 3.
  EXPECT_EQ(all("SELECT a FROM t WHERE a = 1; DELETE FROM t"), json::parse(R"([{"a":1}])"));
  EXPECT_EQ(count("t"), 3);
  // Any statement may be given; one without rows answers an empty list.
  EXPECT_EQ(all("DELETE FROM t WHERE a = 3"), json::array());
  EXPECT_EQ(count("t"), 2);
}

TEST_F(SqliteSql, FirstAnswersTheFirstRowOrNull) {
  schema("CREATE TABLE t(a); INSERT INTO t VALUES(2); INSERT INTO t VALUES(1)");
  auto first = [&](const std::string& sql) {
    return ok("desktop_sqlite_first", json{{"userId", "q"}, {"sql", sql}, {"args", json::array()}});
  };
  EXPECT_EQ(first("SELECT a FROM t ORDER BY a"), json::parse(R"({"a":1})"));
  EXPECT_EQ(first("SELECT a FROM t ORDER BY a DESC"), json::parse(R"({"a":2})"));
  EXPECT_EQ(first("SELECT a FROM t WHERE a > 5"), nullptr);
}

TEST_F(SqliteSql, StepFailureDropsTheRowsReadBeforeIt) {
  schema("CREATE TABLE t(a); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)");
  // The second row overflows abs(), so the failure comes after a row was built.
  schema("UPDATE t SET a = -9223372036854775808 WHERE a = 2");
  EXPECT_EQ(all_error("SELECT abs(a) FROM t ORDER BY rowid"), "integer overflow");
}

// ---- run -------------------------------------------------------------------

TEST_F(SqliteSql, RunAnswersTheChangedRows) {
  schema("CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
  // run answers the changed-row count: 0 for an UPDATE of an empty table, 2 for the two-row INSERT
  // and the UPDATE, 0 for CREATE TABLE. A constraint failure answers its error and adds no row.
  EXPECT_EQ(run("UPDATE t SET v = 1").value, 0);
  EXPECT_EQ(run("INSERT INTO t(v) VALUES(?1), (?1)", json::array({"x"})).value, 2);
  EXPECT_EQ(run("UPDATE t SET v = ?", json::array({"y"})).value, 2);
  EXPECT_EQ(run("CREATE TABLE u(x)").value, 0);
  EXPECT_EQ(run("DELETE FROM t WHERE id = 1").value, 1);
  EXPECT_EQ(run("INSERT INTO t(id) VALUES(2)").error, "UNIQUE constraint failed: t.id");
  EXPECT_EQ(count("t"), 1);
}

TEST_F(SqliteSql, RunRunsOnlyTheFirstStatementAndExecRunsThemAll) {
  schema("CREATE TABLE t(a)");
  const std::string two = "INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)";
  // run stops after the first INSERT, giving 1 row. exec runs both statements, bringing the table
  // to 3 rows.
  EXPECT_EQ(run(two).value, 1);
  EXPECT_EQ(count("t"), 1);
  ASSERT_TRUE(exec(two).ok);
  EXPECT_EQ(count("t"), 3);
}

TEST_F(SqliteSql, RunOfAStatementWithRowsFailsAndChangesNothing) {
  schema("CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES(1, 'a')");
  const char* returned = "Execute returned results - did you mean to call query?";
  // A statement that yields a row is refused, and its changes are not kept, as the unchanged table
  // below shows. A leading comment or lowercase keyword does not hide a RETURNING statement.
  EXPECT_EQ(run("SELECT * FROM t").error, returned);
  EXPECT_EQ(run("INSERT INTO t(v) VALUES('b') RETURNING id").error, returned);
  EXPECT_EQ(run("UPDATE t SET v = 'c' RETURNING v").error, returned);
  EXPECT_EQ(run("DELETE FROM t RETURNING id").error, returned);
  EXPECT_EQ(all("SELECT id, v FROM t"), json::parse(R"([{"id":1,"v":"a"}])"));
  // A RETURNING statement that yields no row answers its count like any other.
  EXPECT_EQ(run("DELETE FROM t WHERE id = 99 RETURNING id").value, 0);
  EXPECT_EQ(run("WITH n(x) AS (SELECT 5) INSERT INTO t(v) SELECT x FROM n RETURNING id").error, returned);
  EXPECT_EQ(run(" /* why */ -- a note\n replace INTO t(id, v) VALUES(1, 'r') RETURNING v").error, returned);
  EXPECT_EQ(all("SELECT id, v FROM t"), json::parse(R"([{"id":1,"v":"a"}])"));
  // Statements that cannot run inside a transaction still run, those that
  // yield rows with the text any statement with rows gets.
  EXPECT_EQ(run("PRAGMA journal_mode=DELETE").error, returned);
  EXPECT_EQ(run("VACUUM").value, 0);
  EXPECT_EQ(run("BEGIN").value, 0);  // left open, rolled back when the connection closes
  EXPECT_EQ(count("t"), 1);
}

// ---- exec ------------------------------------------------------------------

TEST_F(SqliteSql, ExecRunsEveryStatementUntilTheFirstFailure) {
  Answer answer = exec("CREATE TABLE t(a); SELEC 1; CREATE TABLE later(a)");
  // The offset counts from the start of the text left after the statements already run: " SELEC 1;
  // ..." begins with a space, so it is 1. Only t exists, because nothing after the failure ran.
  EXPECT_EQ(answer.error, "near \"SELEC\": syntax error in  SELEC 1; CREATE TABLE later(a) at offset 1");
  EXPECT_EQ(all("SELECT group_concat(name) AS n FROM sqlite_master"), json::parse(R"([{"n":"t"}])"));

  // The first INSERT stays even though a later statement failed, and the INSERT after the failure
  // never ran.
  answer = exec("INSERT INTO t VALUES(1);\nINSERT INTO nope VALUES(2); INSERT INTO t VALUES(3)");
  EXPECT_EQ(answer.error, "no such table: nope");
  EXPECT_EQ(all("SELECT a FROM t"), json::parse(R"([{"a":1}])"));

  // The first INSERT ran before the failure, so t now holds two rows of 1 and the unique index
  // cannot be built.
  answer = exec("INSERT INTO t VALUES(1); INSERT INTO t VALUES(1, 2)");
  EXPECT_EQ(answer.error, "table t has 1 columns but 2 values were supplied");
  answer = exec("CREATE UNIQUE INDEX u ON t(a)");
  EXPECT_EQ(answer.error, "UNIQUE constraint failed: t.a");
}

TEST_F(SqliteSql, ExecStopsAtANulByteAndSaysWhere) {
  // The text is 37 bytes, with the NUL at offset 18, right after "CREATE TABLE a(x);". Table a is
  // made and b is not.
  Answer answer = exec(std::string("CREATE TABLE a(x);\0CREATE TABLE b(x);", 37));
  EXPECT_EQ(answer.error,
            "the SQL script stops at a NUL byte at offset 18: the statements before it were run, none after it");
  EXPECT_EQ(all("SELECT group_concat(name) AS n FROM sqlite_master"), json::parse(R"([{"n":"a"}])"));
  // Through the JSON the interface sends.
  answer = call("desktop_sqlite_exec", json::parse(R"({"userId":"q","sql":"CREATE TABLE c(x); \u0000"})"));
  EXPECT_EQ(answer.error,
            "the SQL script stops at a NUL byte at offset 19: the statements before it were run, none after it");
}

TEST_F(SqliteSql, ExecStepsQueriesOnceAndBindsNothing) {
  schema("CREATE TABLE t(a)");
  // The SELECT is stepped once and its rows are dropped. The ? is never bound, so it inserts NULL,
  // and the answer is null.
  Answer answer = exec("SELECT 1 UNION SELECT 2; /* note */ INSERT INTO t VALUES(?); -- done");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_EQ(all("SELECT a FROM t"), json::parse(R"([{"a":null}])"));
}

TEST_F(SqliteSql, ExecTransactionLeftOpenIsRolledBack) {
  schema("CREATE TABLE t(a)");
  // A transaction still open when exec ends is rolled back, so the first insert leaves t empty.
  ASSERT_TRUE(exec("BEGIN; INSERT INTO t VALUES(1)").ok);
  EXPECT_EQ(count("t"), 0);
  ASSERT_TRUE(exec("BEGIN; INSERT INTO t VALUES(1); COMMIT").ok);
  EXPECT_EQ(count("t"), 1);
}

// ---- transaction -----------------------------------------------------------

TEST_F(SqliteSql, TransactionCommitsOnlyWhenEveryStatementSucceeds) {
  schema("CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
  // The three statement forms accepted: an object with sql and args, a one-element list, and a
  // two-element list of sql and args.
  Answer good = transaction(json::parse(R"~([{"sql":"INSERT INTO t VALUES(?, ?)","args":[1,"a"]},
                                             ["INSERT INTO t VALUES(2, 'b')"],
                                             ["UPDATE t SET v = ? WHERE id = 2", ["c"]]])~"));
  ASSERT_TRUE(good.ok) << good.error;
  EXPECT_EQ(good.value, nullptr);
  EXPECT_EQ(all("SELECT v FROM t ORDER BY id"), json::parse(R"([{"v":"a"},{"v":"c"}])"));

  // The second statement fails, so the first one's row (3, 'x') is rolled back with it and the
  // count stays 2.
  Answer constraint = transaction(json::parse(R"~([["INSERT INTO t VALUES(3, 'x')"], ["INSERT INTO t VALUES(1, 'y')"],
                                                   ["INSERT INTO t VALUES(4, 'z')"]])~"));
  EXPECT_EQ(constraint.error, "UNIQUE constraint failed: t.id");
  EXPECT_EQ(count("t"), 2);

  // A statement yielding rows fails the whole transaction and undoes the INSERT before it.
  Answer rows = transaction(json::parse(R"~([["INSERT INTO t VALUES(3, 'x')"], ["SELECT * FROM t"]])~"));
  EXPECT_EQ(rows.error, "Execute returned results - did you mean to call query?");
  EXPECT_EQ(count("t"), 2);

  Answer arguments =
      transaction(json::parse(R"~([["INSERT INTO t VALUES(3, 'x')"], ["INSERT INTO t(id) VALUES(?)", [1, 2]]])~"));
  // A wrong argument count in a later statement also rolls back the earlier INSERT.
  EXPECT_EQ(arguments.error, "Wrong number of parameters passed to query. Got 2, needed 1");
  EXPECT_EQ(count("t"), 2);
}

TEST_F(SqliteSql, TransactionWithAnEmptyListCommitsNothing) {
  Answer answer = transaction(json::array());
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, nullptr);
}

TEST_F(SqliteSql, TransactionWhoseListEndsItFailsAtTheCommit) {
  schema("CREATE TABLE t(a)");
  // The list's own COMMIT commits the insert, and then the command's own commit finds no
  // transaction and fails.
  Answer answer = transaction(json::parse(R"~([["INSERT INTO t VALUES(1)"], ["COMMIT"]])~"));
  EXPECT_EQ(answer.error, "cannot commit - no transaction is active");
  EXPECT_EQ(count("t"), 1);  // the list's own COMMIT stands
}

TEST_F(SqliteSql, EveryCommandCreatesTheDatabaseOfANewIdEvenWhenItsStatementFails) {
  // Each payload fits its command: exec takes no args, and transaction takes a statement list.
  const json payloads[] = {json::parse(R"({"userId":"n1","sql":"SELEC","args":[]})"),
                           json::parse(R"({"userId":"n2","sql":"SELEC","args":[]})"),
                           json::parse(R"({"userId":"n3","sql":"SELEC","args":[]})"),
                           json::parse(R"({"userId":"n4","sql":"SELEC"})"),
                           json::parse(R"({"userId":"n5","statements":[["SELEC"]]})")};
  const char* commands[] = {"desktop_sqlite_all", "desktop_sqlite_first", "desktop_sqlite_run", "desktop_sqlite_exec",
                            "desktop_sqlite_transaction"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(call(commands[i], payloads[i]).ok);
    // The database file for the new id exists even though its statement failed.
    EXPECT_TRUE(fs::exists(db("n" + std::to_string(i + 1)))) << commands[i];
  }
}

// ---- `Statement` decoding ---------------------------------------------------

struct DecodeCase {
  const char* statements;  // JSON text of the argument
  const char* detail;
};
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << label(c.statements); }

class SqliteStatementDecoding : public SqliteSql, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(SqliteStatementDecoding, RefusedWithItsDetailAndNothingRuns) {
  const auto& c = GetParam();
  schema("CREATE TABLE t(a)");
  json payload = {{"userId", "q"}, {"statements", json::parse(c.statements)}};
  // Decoding errors are answered before any statement runs, with the detail after the fixed prefix
  // naming the argument and command.
  EXPECT_EQ(error("desktop_sqlite_transaction", payload),
            std::string("invalid args `statements` for command `desktop_sqlite_transaction`: ") + c.detail);
  EXPECT_EQ(count("t"), 0);
}

// One bad element refuses the whole list, even after a valid statement. The last case fails on its
// second element before the third, empty list is looked at. A list of more than two elements is
// refused, while objects may carry extra fields.
INSTANTIATE_TEST_SUITE_P(
    Details, SqliteStatementDecoding,
    ::testing::Values(
        DecodeCase{"{}", "invalid type: map, expected a sequence"},
        DecodeCase{"null", "invalid type: null, expected a sequence"},
        DecodeCase{R"~("INSERT INTO t VALUES(1)")~",
                   "invalid type: string \"INSERT INTO t VALUES(1)\", expected a sequence"},
        DecodeCase{"[5]", "invalid type: integer `5`, expected struct Statement"},
        DecodeCase{R"~([["INSERT INTO t VALUES(1)"], true])~",
                   "invalid type: boolean `true`, expected struct Statement"},
        DecodeCase{R"([{"args":[]}])", "missing field `sql`"},
        DecodeCase{R"([{"sql":5}])", "invalid type: integer `5`, expected a string"},
        DecodeCase{R"([{"sql":null}])", "invalid type: null, expected a string"},
        DecodeCase{R"~([{"sql":"INSERT INTO t VALUES(1)","args":null}])~", "invalid type: null, expected a sequence"},
        DecodeCase{R"~([{"sql":"INSERT INTO t VALUES(?)","args":{"0":1}}])~", "invalid type: map, expected a sequence"},
        DecodeCase{"[[]]", "invalid length 0, expected struct Statement with 2 elements"},
        DecodeCase{R"([[1]])", "invalid type: integer `1`, expected a string"},
        DecodeCase{R"~([["INSERT INTO t VALUES(1)", null]])~", "invalid type: null, expected a sequence"},
        DecodeCase{R"~([["INSERT INTO t VALUES(1)", [], 1]])~", "invalid length 3, expected fewer elements in array"},
        DecodeCase{R"~([["INSERT INTO t VALUES(1)"], {"sql":1}, []])~",
                   "invalid type: integer `1`, expected a string"}));

TEST_F(SqliteSql, StatementFormsThatAreAccepted) {
  schema("CREATE TABLE t(a)");
  // The "extra" field is ignored, and all four forms insert in list order.
  Answer answer = transaction(json::parse(R"~([["INSERT INTO t VALUES(1)"], {"sql":"INSERT INTO t VALUES(2)"},
      {"sql":"INSERT INTO t VALUES(?)","args":[3],"extra":true}, ["INSERT INTO t VALUES(?)", [4]]])~"));
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(all("SELECT group_concat(a) AS g FROM t"), json::parse(R"([{"g":"1,2,3,4"}])"));
}

// ---- files beside the database --------------------------------------------

// Every command that takes SQL text, as one statement or a script. "<new>"
// stands for a path outside the data folder where nothing is, "<existing>"
// for a database of the user's there.
struct ReachCase {
  const char* command;
  const char* sql;
};

void PrintTo(const ReachCase& c, std::ostream* out) { *out << c.command << " " << label(c.sql); }

// outside_ is a temporary folder outside the data folder. made() names a file that must never
// appear there, and existing() names a database the test fills first.
class SqliteOtherFiles : public SqliteSql, public ::testing::WithParamInterface<ReachCase> {
 protected:
  fs::path made() const { return outside_.path() / "made.db"; }
  fs::path existing() const { return outside_.path() / "existing.db"; }
  // Replaces the first occurrence of each marker with the real path. Cases without markers are
  // left as they are.
  std::string sql() const {
    std::string text = GetParam().sql;
    for (const auto& [marker, path] : {std::pair{"<new>", made()}, std::pair{"<existing>", existing()}}) {
      if (auto at = text.find(marker); at != std::string::npos) text.replace(at, std::strlen(marker), path.string());
    }
    return text;
  }
  json payload() const {
    const std::string command = GetParam().command;
    // The transaction payload uses the one-element list form of a statement.
    if (command == "desktop_sqlite_transaction") return {{"userId", "q"}, {"statements", {{sql()}}}};
    if (command == "desktop_sqlite_exec") return {{"userId", "q"}, {"sql", sql()}};
    return {{"userId", "q"}, {"sql", sql()}, {"args", json::array()}};
  }

 private:
  TempDir outside_;
};

TEST_P(SqliteOtherFiles, AreNeitherCreatedNorChangedNorRead) {
  schema("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
  // Fills the outside database through RawDb, then keeps its bytes to compare after the refused
  // call.
  RawDb(existing()).exec("CREATE TABLE secret(v); INSERT INTO secret VALUES('kept')");
  const std::string existing_before = read_file(existing());
  EXPECT_EQ(call(GetParam().command, payload()).error, sqlite::kOtherFilesRefused);
  EXPECT_FALSE(fs::exists(made()));
  // The outside database is untouched byte for byte, and the data folder's own database still
  // answers its row.
  EXPECT_EQ(read_file(existing()), existing_before);
  EXPECT_EQ(all("SELECT v FROM t"), json::parse(R"([{"v":1}])"));
}

// Covers attaching new, existing, empty-named and in-memory databases, a URI filename, a filename
// built by an expression, VACUUM INTO, and detaching temp or main. Every command that takes SQL is
// included. Each case must be refused with kOtherFilesRefused.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqliteOtherFiles,
    ::testing::Values(ReachCase{"desktop_sqlite_exec", "ATTACH DATABASE '<new>' AS e; CREATE TABLE e.t(x)"},
                      ReachCase{"desktop_sqlite_exec", "ATTACH '<existing>' AS e; DELETE FROM e.secret"},
                      ReachCase{"desktop_sqlite_exec", "VACUUM INTO '<new>'"},
                      ReachCase{"desktop_sqlite_exec", "ATTACH '' AS scratch"},
                      ReachCase{"desktop_sqlite_exec", "DETACH temp"},
                      ReachCase{"desktop_sqlite_run", "VACUUM main INTO '<new>'"},
                      ReachCase{"desktop_sqlite_run", "ATTACH 'file:<new>?mode=rwc' AS e"},
                      ReachCase{"desktop_sqlite_all", "ATTACH '<existing>' || '' AS e"},
                      ReachCase{"desktop_sqlite_first", "ATTACH ':memory:' AS e"},
                      ReachCase{"desktop_sqlite_transaction", "DETACH main"},
                      ReachCase{"desktop_sqlite_transaction", "ATTACH '<new>' AS e"},
                      ReachCase{"desktop_sqlite_read_existing", "ATTACH '<existing>' AS e"}));

TEST_F(SqliteSql, PlainVacuumStillRunsAndExtensionsStayRefused) {
  schema("CREATE TABLE t(v); INSERT INTO t VALUES(1); DELETE FROM t");
  // VACUUM without INTO still runs through both exec and run.
  EXPECT_TRUE(exec("VACUUM").ok);
  EXPECT_TRUE(exec("VACUUM main").ok);
  EXPECT_EQ(run("VACUUM").value, 0);
  // Loading an extension is refused with "not authorized".
  EXPECT_EQ(all_error("SELECT load_extension('libsqlite3_anything')"), "not authorized");
  // A command after a refusal opens its own connection and works as before.
  EXPECT_EQ(exec("VACUUM INTO 'x.db'").error, sqlite::kOtherFilesRefused);
  EXPECT_EQ(count("t"), 0);
}

}  // namespace
}  // namespace halvane::testing
