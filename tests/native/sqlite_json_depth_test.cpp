// JSON nested deep, on every way it reaches the storage commands: in the
// arguments of a commit or of generic SQL, and stored in a workspace bucket
// (by generic SQL, which takes any text) for a later read. Nothing may end the
// process, and a refusal leaves the database as it was.
#include <gtest/gtest.h>

#include <string>

#include "base/json_parse.h"
#include "support/sqlite_fixture.h"

namespace halvane::testing {
namespace {

// Sends JSON nested close to and beyond kMaxJsonDepth into the storage commands, all against the
// one database id kId. It checks that values within the limit are stored and read back exactly as
// written, and that deeper ones are refused without changing anything. The fixture writes commit
// bodies as raw text, so each test controls the depth exactly. store_raw puts text into the
// workspace table through generic SQL, which skips the commit's parsing, so later reads can meet
// stored values of any depth. Refusals are checked by comparing the database file's bytes before
// and after, and by reading back what was there.
const char* const kId = "flat_v1_deep";
const std::size_t kLimit = kMaxJsonDepth;

// Gives `levels` opening brackets followed by as many closing ones, so arrays(3) is "[[[]]]",
// three levels deep.
std::string arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }
// Nests `levels` objects, each under the key "a", around a final 0, so objects(2) is
// {"a":{"a":0}}, two levels deep.
std::string objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
  text += "0";
  return text + std::string(levels, '}');
}

class SqliteJsonDepth : public SqliteTest {
 protected:
  // A commit of one put, written as the page writes it; the value's text as given.
  Answer commit_value(const std::string& value_text, std::int64_t expected = 0) {
    // The body is joined as text, so value_text reaches the command exactly as written. The value
    // sits inside three levels of the body: the arguments object, the writes list and the write
    // object. `expected` defaults to 0, the counter a workspace shows before any commit.
    return call_body("desktop_workspace_commit",
                     R"({"userId":")" + std::string(kId) + R"(","expectedCounter":)" + std::to_string(expected) +
                         R"(,"writes":[{"bucket":"records","key":"k","value":)" + value_text + "}]}");
  }
  // With by_key the read asks for key "k" alone. Tests run both forms because they take different
  // paths to the same entry.
  Answer read_records(bool by_key = false) {
    json payload = {{"userId", kId}, {"buckets", {"records"}}};
    if (by_key) payload["keys"] = {"k"};
    return call("desktop_workspace_read", payload);
  }
  // Puts `text` into the bucket as it stands, the way any generic SQL caller could.
  void store_raw(const std::string& key, const std::string& text) {
    // The read with no buckets runs first, so the workspace's tables are in place before the
    // INSERT below names workspace_flat_entries.
    ok("desktop_workspace_read", json{{"userId", kId}, {"buckets", json::array()}});
    // Bound as a string, the text is stored as it stands and is never parsed as JSON. That lets
    // depths the commit would refuse, and even unclosed text, reach the table.
    ok("desktop_sqlite_run", json{{"userId", kId},
                                  {"sql", "INSERT OR REPLACE INTO workspace_flat_entries VALUES('records',?1,?2)"},
                                  {"args", {key, text}}});
  }
};

// The body's own two levels (the arguments object and the writes list) and
// the write object count: a value of kLimit - 3 levels fills the limit.
TEST_F(SqliteJsonDepth, ACommitUpToTheLimitLandsAndReadsBackAsWritten) {
  // Both shapes land exactly on the limit. The second pass reuses the workspace, so its commit
  // needs the counter that the first pass left.
  for (const std::string& value : {arrays(kLimit - 3), objects(kLimit - 3)}) {
    // Reading the counter first lets expectedCounter match it: 0 on the first pass, 1 on the
    // second.
    const std::int64_t before = json::parse(read_records().text)["counter"];
    Answer landed = commit_value(value, before);
    ASSERT_TRUE(landed.ok) << landed.error;
    for (bool by_key : {false, true}) {
      Answer read = read_records(by_key);
      ASSERT_TRUE(read.ok) << read.error;
      // The value's text comes back unchanged, and the counter has moved up by one from `before`.
      EXPECT_EQ(read.text, R"({"buckets":{"records":[{"key":"k","value":)" + value +
                               "}]},\"counter\":" + std::to_string(before + 1) + "}");
    }
  }
}

// `name` is the command to call and `body` its raw JSON text. Two cases share a name, so printed
// test names can repeat.
struct DeepArgumentCase {
  const char* name;
  std::string body;
};

void PrintTo(const DeepArgumentCase& c, std::ostream* out) { *out << c.name; }

class SqliteDeepArguments : public SqliteJsonDepth, public ::testing::WithParamInterface<DeepArgumentCase> {};

TEST_P(SqliteDeepArguments, AreRefusedAndTheDatabaseStaysAsItWas) {
  // Sets up a known state to check after the refusal: one committed entry "before" with counter 1,
  // and an empty table t.
  ASSERT_TRUE(commit_value("\"before\"").ok);
  ok("desktop_sqlite_exec", json{{"userId", kId}, {"sql", "CREATE TABLE t(v)"}});
  // Comparing the whole file's bytes catches any write that reached the file, not just changes
  // visible through SQL.
  const std::string before = read_file(db(kId));
  Answer answer = call_body(GetParam().name, GetParam().body);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, kArgumentsTooDeep);
  EXPECT_EQ(read_file(db(kId)), before);
  EXPECT_EQ(read_records().text, R"({"buckets":{"records":[{"key":"k","value":"before"}]},"counter":1})");
  EXPECT_EQ(
      ok("desktop_sqlite_all", json{{"userId", kId}, {"sql", "SELECT count(*) AS n FROM t"}, {"args", json::array()}}),
      json::parse(R"([{"n":0}])"));
}

// The SQL is pasted in without escaping, so it must hold no double quote or backslash; every
// caller's SQL here has neither.
std::string sql_body(const char* sql, const std::string& args) {
  return R"({"userId":")" + std::string(kId) + R"(","sql":")" + sql + R"(","args":)" + args + "}";
}

// Depths, counting the body's own levels: the array-form commit wraps arrays(kLimit - 2) in the
// body object, writes list and write array, giving kLimit + 1. The desktop_sqlite_first case wraps
// arrays(kLimit) in the body object and args list, giving kLimit + 2. The other cases reach past
// 100,000 levels, through arrays or through objects.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqliteDeepArguments,
    ::testing::Values(
        DeepArgumentCase{"desktop_workspace_commit",
                         R"({"userId":"flat_v1_deep","expectedCounter":1,"writes":[{"bucket":"records","key":"k",)"
                         R"("value":)" +
                             arrays(100'000) + "}]}"},
        DeepArgumentCase{
            "desktop_workspace_commit",
            R"({"userId":"flat_v1_deep","expectedCounter":1,"writes":[["records","k",)" + arrays(kLimit - 2) + "]]}"},
        DeepArgumentCase{"desktop_sqlite_all", sql_body("INSERT INTO t VALUES(?1)", "[" + arrays(100'000) + "]")},
        DeepArgumentCase{"desktop_sqlite_run", sql_body("INSERT INTO t VALUES(?1)", "[" + objects(100'000) + "]")},
        DeepArgumentCase{"desktop_sqlite_first", sql_body("INSERT INTO t VALUES(?1)", "[" + arrays(kLimit) + "]")},
        DeepArgumentCase{
            "desktop_sqlite_transaction",
            R"x({"userId":"flat_v1_deep","statements":[["INSERT INTO t VALUES(?1)",[)x" + arrays(100'000) + "]]]}"}));

// The body object and the args list add two levels to arrays(kLimit - 2), so the argument is
// exactly kLimit deep, the deepest accepted. Being an array, it is stored as its compact text.
TEST_F(SqliteJsonDepth, GenericSqlBindsAValueAtTheLimitAsItsText) {
  ok("desktop_sqlite_exec", json{{"userId", kId}, {"sql", "CREATE TABLE t(v)"}});
  const std::string value = arrays(kLimit - 2);
  Answer run = call_body("desktop_sqlite_run", sql_body("INSERT INTO t VALUES(?1)", "[" + value + "]"));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(RawDb(db(kId)).text("SELECT v FROM t"), value);
}

// `stored` is the raw text written to the table; `answered` is what a read should return for it.
struct StoredCase {
  const char* name;
  std::string stored;
  std::optional<std::string> answered;  // the value as the read writes it; nullopt: refused
};

void PrintTo(const StoredCase& c, std::ostream* out) { *out << c.name; }

class SqliteDeepStored : public SqliteJsonDepth, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(SqliteDeepStored, IsReadWithinTheLimitAndRefusedBeyondIt) {
  const auto& c = GetParam();
  // The second key, "other", shows that a refusal concerns only the key holding the deep value.
  store_raw("k", c.stored);
  store_raw("other", "1");
  // Each read form runs twice, so a repeated read must give the same answer as the first one.
  for (int restart = 0; restart < 2; ++restart) {
    for (bool by_key : {false, true}) {
      Answer read = read_records(by_key);
      if (!c.answered) {
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.error,
                  "the stored value of key `k` in bucket `records` is nested deeper than 10000 levels; it was "
                  "left as it is");
        continue;
      }
      ASSERT_TRUE(read.ok) << read.error;
      const std::string entry = R"({"key":"k","value":)" + *c.answered + "}";
      // A whole-bucket read also returns "other" after "k". The counter stays 0 because store_raw
      // never goes through a commit.
      EXPECT_EQ(read.text, R"({"buckets":{"records":[)" + (by_key ? entry : entry + R"(,{"key":"other","value":1})") +
                               R"(]},"counter":0})");
    }
  }
  // The entry is kept as it was, and the rest of the workspace reads.
  EXPECT_EQ(RawDb(db(kId)).text("SELECT value FROM workspace_flat_entries WHERE key='k'"), c.stored);
  // Asking for "other" alone still works, even though reading "k" is refused.
  EXPECT_EQ(ok("desktop_workspace_read", json{{"userId", kId}, {"buckets", {"records"}}, {"keys", {"other"}}}),
            json::parse(R"({"buckets":{"records":[{"key":"other","value":1}]},"counter":0})"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SqliteDeepStored,
                         ::testing::Values(
                             // Compact text of a few hundred levels passes the fast path's own check.
                             StoredCase{"compact, fast path", arrays(200), arrays(200)},
                             StoredCase{"compact, at the limit", arrays(kLimit), arrays(kLimit)},
                             StoredCase{"written loosely, at the limit", "[ " + arrays(kLimit - 1) + " ]",
                                        arrays(kLimit)},
                             StoredCase{"compact, one past the limit", arrays(kLimit + 1), std::nullopt},
                             StoredCase{"compact, a hundred thousand levels", arrays(100'000), std::nullopt},
                             StoredCase{"objects, a hundred thousand levels", objects(100'000), std::nullopt},
                             StoredCase{"never closed", std::string(100'000, '['), std::nullopt},
                             StoredCase{"a lone surrogate", R"(["\ud800"])", "[\"\xEF\xBF\xBD\"]"}));

TEST_F(SqliteJsonDepth, ALoneSurrogateInACommitIsStoredAsTheReplacementCharacter) {
  Answer landed = commit_value(R"({"title":"cut \ud83d","whole":"\ud83d\ude00"})");
  ASSERT_TRUE(landed.ok) << landed.error;
  EXPECT_EQ(RawDb(db(kId)).text("SELECT value FROM workspace_flat_entries WHERE key='k'"),
            "{\"title\":\"cut \xEF\xBF\xBD\",\"whole\":\"\xF0\x9F\x98\x80\"}");
}

}  // namespace
}  // namespace halvane::testing
