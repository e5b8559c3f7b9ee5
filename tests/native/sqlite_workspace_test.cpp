// The workspace database: reads by bucket or key, counter-checked commits and
// the `WorkspaceWrite` decoder, through the router on real files.
#include <gtest/gtest.h>

#include <cctype>

#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "sqlite/sql_values.h"
#include "sqlite/workspace_database.h"
#include "support/sqlite_fixture.h"

namespace halvane::testing {
namespace {

// Every test uses this id unless it passes its own; it carries the `flat_v1_` prefix that the
// namespace check below demands.
const char* const kId = "flat_v1_w1";

// The helpers all go through the router with a JSON payload, so each test sees the same text,
// value and error a caller would get back.
class SqliteWorkspace : public SqliteTest {
 protected:
  // A null `keys` leaves the member out of the payload, which reads whole buckets; any array, even
  // an empty one, reads those keys only.
  Answer read(const json& buckets, const json& keys = nullptr, const std::string& id = kId) {
    json payload = {{"userId", id}, {"buckets", buckets}};
    if (!keys.is_null()) payload["keys"] = keys;
    return call("desktop_workspace_read", payload);
  }
  // The commit lands only when `expected` equals the stored counter; otherwise the answer is
  // "workspace_conflict".
  Answer commit(std::int64_t expected, const json& writes, const std::string& id = kId) {
    return call("desktop_workspace_commit", json{{"userId", id}, {"expectedCounter", expected}, {"writes", writes}});
  }
  // The answer's exact JSON text, member order included.
  std::string read_text(const json& buckets, const json& keys = nullptr) {
    // EXPECT rather than ASSERT, so the text still comes back on failure and the caller's
    // comparison fails with it.
    Answer answer = read(buckets, keys);
    EXPECT_TRUE(answer.ok) << answer.error;
    return answer.text;
  }
  // The caller must pass the counter as it stands; each put that lands raises it by one, so a
  // test's puts run 0, 1, 2 and so on.
  void put(std::int64_t expected, const std::string& bucket, const std::string& key, const json& value) {
    Answer answer = commit(expected, json::array({json{{"bucket", bucket}, {"key", key}, {"value", value}}}));
    ASSERT_TRUE(answer.ok) << answer.error;
  }
  std::int64_t counter() {
    // An empty bucket list gives an answer holding only the counter, the cheapest way to read it.
    Answer answer = read(json::array());
    EXPECT_TRUE(answer.ok) << answer.error;
    return answer.value["counter"].get<std::int64_t>();
  }
};

TEST_F(SqliteWorkspace, FirstReadMakesTheFileWithItsSchema) {
  // The first read creates the file, and the read itself already answers with the empty bucket and
  // counter 0.
  EXPECT_EQ(read_text(json::array({"meta"})), R"({"buckets":{"meta":[]},"counter":0})");
  RawDb look(db(kId));
  EXPECT_EQ(
      look.text("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type='table' ORDER BY name)"),
      "workspace_flat_counter,workspace_flat_entries");
  // The counter table holds one row, keyed by singleton 1, starting at value 0.
  EXPECT_EQ(look.text("SELECT singleton || ':' || value FROM workspace_flat_counter"), "1:0");
  EXPECT_EQ(look.text("PRAGMA journal_mode"), "wal");
}

TEST_F(SqliteWorkspace, NamespaceIsCheckedBeforeAnythingIsTouched) {
  // Case, a missing trailing underscore, a hyphen, another version, an empty id, no prefix and a
  // leading extra character are all refused in the same words.
  for (const char* id : {"Flat_v1_w1", "FLAT_V1_W1", "flat_v1", "flat-v1_w1", "flat_v2_w1", "", "w1", "xflat_v1_w1"}) {
    EXPECT_EQ(read(json::array({"meta"}), nullptr, id).error, "flat workspace namespace required") << id;
    EXPECT_EQ(commit(0, json::array(), id).error, "flat workspace namespace required") << id;
  }
  // The data directory itself was never created, so the refusals came before any file work.
  EXPECT_FALSE(fs::exists(data_dir()));
  // The prefix alone passes the namespace check and is a valid id.
  EXPECT_TRUE(read(json::array({"meta"}), nullptr, "flat_v1_").ok);
  EXPECT_TRUE(fs::exists(db("flat_v1_")));
  // This id passes the namespace check but then fails the separate character check on its
  // non-ASCII bytes.
  EXPECT_EQ(read(json::array({"meta"}), nullptr, "flat_v1_\xC3\xA9").error,
            "database id contains unsupported characters");
}

TEST_F(SqliteWorkspace, ReadsOfEmptyListsAndUnknownBuckets) {
  put(0, "records", "a", 1);
  // Asking for no buckets gives an empty object even though records holds an entry.
  EXPECT_EQ(read_text(json::array()), R"({"buckets":{},"counter":1})");
  EXPECT_EQ(read_text(json::array({"records", "meta"}), json::array()),
            R"({"buckets":{"meta":[],"records":[]},"counter":1})");
  // One unknown name fails the whole read, even next to a valid one; names are case-sensitive and
  // are not trimmed.
  EXPECT_EQ(read(json::array({"records", "nope"}), json::array()).error, "unknown workspace bucket");
  EXPECT_EQ(read(json::array({"meta", "Meta"})).error, "unknown workspace bucket");
  EXPECT_EQ(read(json::array({"meta "})).error, "unknown workspace bucket");
  // A bucket asked twice appears once, as a single member of the buckets object.
  EXPECT_EQ(read_text(json::array({"records", "records"})),
            R"({"buckets":{"records":[{"key":"a","value":1}]},"counter":1})");
}

TEST_F(SqliteWorkspace, EveryBucketIsAccepted) {
  json writes = json::array();
  // All eleven names go into one commit and come back in one read, each holding its own name as
  // its value.
  json names = json::array({"meta", "jobs", "outbox", "replay", "drafts", "records", "staging", "outcomes", "rejected",
                            "revisions", "references"});
  for (const auto& name : names) writes.push_back(json{{"bucket", name}, {"key", "k"}, {"value", name}});
  ASSERT_TRUE(commit(0, writes).ok);
  Answer answer = read(names);
  ASSERT_TRUE(answer.ok) << answer.error;
  for (const auto& name : names) {
    EXPECT_EQ(answer.value["buckets"][name.get<std::string>()], json::array({json{{"key", "k"}, {"value", name}}}));
  }
}

TEST_F(SqliteWorkspace, WholeBucketsComeInByteOrderOfTheirKeys) {
  json writes = json::array();
  for (const char* key : {"b", "ab", "B", "a", "", "\xC3\xA9", "z"}) {
    writes.push_back(json{{"bucket", "records"}, {"key", key}, {"value", key}});
  }
  ASSERT_TRUE(commit(0, writes).ok);
  Answer answer = read(json::array({"records"}));
  ASSERT_TRUE(answer.ok);
  std::vector<std::string> keys;
  for (const auto& entry : answer.value["buckets"]["records"]) keys.push_back(entry["key"]);
  // Plain byte order: "" first, then 0x42 "B" before 0x61 "a", "a" before "ab", and the 0xC3 lead
  // byte of é after "z".
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "ab", "b", "z", "\xC3\xA9"}));
}

TEST_F(SqliteWorkspace, ReadsByKeyFollowTheOrderAsked) {
  ASSERT_TRUE(
      commit(0, json::parse(R"([{"bucket":"records","key":"k1","value":1},{"bucket":"records","key":"k2","value":2},
                                        {"bucket":"meta","key":"k1","value":"m"}])"))
          .ok);
  // A key list applies to each bucket: meta answers only k1, records answers k2 then k1 as asked,
  // and "missing" is skipped without error.
  EXPECT_EQ(
      read_text(json::array({"records", "meta"}), json::array({"k2", "missing", "k1"})),
      R"({"buckets":{"meta":[{"key":"k1","value":"m"}],"records":[{"key":"k2","value":2},{"key":"k1","value":1}]},"counter":1})");
  // A key asked twice is answered twice.
  EXPECT_EQ(read_text(json::array({"records"}), json::array({"k1", "k1"})),
            R"({"buckets":{"records":[{"key":"k1","value":1},{"key":"k1","value":1}]},"counter":1})");
}

TEST_F(SqliteWorkspace, ReadThroughTheRouterWithKeysAbsentOrNull) {
  put(0, "records", "a", 1);
  for (const char* payload : {R"({"userId":"flat_v1_w1","buckets":["records"]})",
                              R"({"userId":"flat_v1_w1","buckets":["records"],"keys":null})"}) {
    // An absent "keys" and a null one both read the whole bucket.
    EXPECT_EQ(call("desktop_workspace_read", json::parse(payload)).text,
              R"({"buckets":{"records":[{"key":"a","value":1}]},"counter":1})");
  }
}

TEST_F(SqliteWorkspace, ValuesAreStoredAsCompactJsonInByteOrder) {
  // The "none" write has no value member and is stored as null, the same as an explicit null.
  ASSERT_TRUE(commit(0, json::parse(R"([{"bucket":"records","key":"none"},
      {"bucket":"records","key":"null","value":null},
      {"bucket":"records","key":"string","value":"s \"q\" é\n"},
      {"bucket":"records","key":"object","value":{"z":1,"b":{"y":[1.5,true],"a":null},"B":"x"}},
      {"bucket":"records","key":"number","value":5.0}])"))
                  .ok);
  RawDb look(db(kId));
  auto stored = [&](const char* key) {
    return look.text(std::string("SELECT value FROM workspace_flat_entries WHERE key='") + key + "'");
  };
  EXPECT_EQ(stored("none"), "null");
  EXPECT_EQ(stored("null"), "null");
  // Non-ASCII bytes are stored raw, not escaped; only the quotes and the newline are escaped.
  EXPECT_EQ(stored("string"), "\"s \\\"q\\\" \xC3\xA9\\n\"");
  // Object members are stored sorted by byte, so "B" comes before "b" and "z", with no whitespace.
  EXPECT_EQ(stored("object"), R"({"B":"x","b":{"a":null,"y":[1.5,true]},"z":1})");
  // A float stays a float: 5.0 is not shortened to 5.
  EXPECT_EQ(stored("number"), "5.0");
  EXPECT_EQ(read_text(json::array({"records"}), json::array({"none", "string", "object"})),
            R"({"buckets":{"records":[{"key":"none","value":null},{"key":"string","value":"s \"q\" é\n"},)"
            R"({"key":"object","value":{"B":"x","b":{"a":null,"y":[1.5,true]},"z":1}}]},"counter":1})");
}

TEST_F(SqliteWorkspace, CommitsRaiseTheCounterByOneAndRefuseAStaleOne) {
  Answer first = commit(0, json::parse(R"([{"bucket":"records","key":"a","value":1}])"));
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.text, R"({"counter":1})");
  // A counter behind the stored one and a counter ahead of it are both conflicts.
  EXPECT_EQ(commit(0, json::parse(R"([{"bucket":"records","key":"a","value":2}])")).error, "workspace_conflict");
  EXPECT_EQ(commit(2, json::array()).error, "workspace_conflict");
  // Counter 1 matches, so the empty list lands and the counter goes from 1 to 2 while the entries
  // stay unchanged.
  EXPECT_EQ(commit(1, json::array()).text, R"({"counter":2})");  // an empty list still counts
  EXPECT_EQ(read_text(json::array({"records"})), R"({"buckets":{"records":[{"key":"a","value":1}]},"counter":2})");
}

TEST_F(SqliteWorkspace, StaleListIsRefusedBeforeItsWritesAreLookedAt) {
  put(0, "records", "a", 1);
  // Checked on their own, these writes would fail as an unknown bucket or a missing key; the stale
  // counter is reported first.
  EXPECT_EQ(commit(0, json::parse(R"([{"bucket":"nope","key":"a"},{"bucket":"records"}])")).error,
            "workspace_conflict");
  EXPECT_EQ(counter(), 1);
}

// Each case has a valid write followed by a bad one, and afterwards the table must be exactly as
// before, the counter still 1.
TEST_F(SqliteWorkspace, CommitIsAllOrNothing) {
  put(0, "records", "keep", 1);
  struct Case {
    const char* writes;
    const char* error;
  };
  const Case cases[] = {
      {R"([{"bucket":"records","key":"new","value":2},{"bucket":"unknown","key":"x","value":1}])",
       "unknown workspace bucket"},
      {R"([{"bucket":"records","clear":true},{"bucket":"records","delete":true}])", "missing workspace key"},
      {R"([{"bucket":"records","key":"new","value":2},{"bucket":"records","value":3}])", "missing workspace key"},
      {R"([{"bucket":"records","key":"keep","value":9},{"bucket":"RECORDS","key":"x"}])", "unknown workspace bucket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commit(1, json::parse(c.writes)).error, c.error) << c.writes;
    EXPECT_EQ(read_text(json::array({"records"})), R"({"buckets":{"records":[{"key":"keep","value":1}]},"counter":1})")
        << c.writes;
  }
}

TEST_F(SqliteWorkspace, WritesApplyInOrderEachSeeingTheOnesBefore) {
  // Trace: a and b are put and then cleared; c ends at 2; d is put then deleted; deleting "never"
  // is no error; drafts x is put then cleared; meta m has both value and delete and is not stored.
  ASSERT_TRUE(commit(0, json::parse(R"([
      {"bucket":"records","key":"a","value":1}, {"bucket":"records","key":"b","value":1},
      {"bucket":"records","clear":true},
      {"bucket":"records","key":"c","value":1}, {"bucket":"records","key":"c","value":2},
      {"bucket":"records","key":"d","value":1}, {"bucket":"records","key":"d","delete":true},
      {"bucket":"records","key":"never","delete":true},
      {"bucket":"drafts","key":"x","value":1}, {"bucket":"drafts","key":"x","clear":true,"delete":true},
      {"bucket":"meta","key":"m","value":1,"delete":true}])"))
                  .ok);
  EXPECT_EQ(read_text(json::array({"records", "drafts", "meta"})),
            R"({"buckets":{"drafts":[],"meta":[],"records":[{"key":"c","value":2}]},"counter":1})");
}

TEST_F(SqliteWorkspace, CounterOverflowChangesNothing) {
  put(0, "records", "a", 1);
  {
    RawDb tamper(db(kId));
    // 9223372036854775807 is the int64 maximum, so raising the counter by one cannot succeed.
    tamper.exec("UPDATE workspace_flat_counter SET value = 9223372036854775807");
  }
  const std::int64_t top = std::numeric_limits<std::int64_t>::max();
  // The expected counter matches, so the refusal comes from the overflow, and write b must not be
  // applied.
  EXPECT_EQ(commit(top, json::parse(R"([{"bucket":"records","key":"b","value":2}])")).error,
            "workspace counter overflow");
  EXPECT_EQ(read_text(json::array({"records"})),
            R"({"buckets":{"records":[{"key":"a","value":1}]},"counter":9223372036854775807})");
}

TEST_F(SqliteWorkspace, MissingCounterRowIsPutBackAtZero) {
  put(0, "records", "a", 1);
  {
    RawDb tamper(db(kId));
    tamper.exec("DELETE FROM workspace_flat_counter");
  }
  // With its row gone the counter reads as 0, although a commit had raised it to 1.
  EXPECT_EQ(counter(), 0);
}

TEST_F(SqliteWorkspace, StoredTextThatIsNotJsonFailsTheRead) {
  put(0, "records", "a", 1);
  put(1, "records", "b", 2);
  {
    RawDb tamper(db(kId));
    tamper.exec("UPDATE workspace_flat_entries SET value = '{oops' WHERE key = 'b'");
  }
  // The parser's own message for the same text, taken at run time so the test holds whatever its
  // wording is.
  const std::string reader_message = [] {
    try {
      json never = json::parse(std::string("{oops"));
    } catch (const json::exception& error) {
      return std::string(error.what());
    }
    return std::string();
  }();
  // Guards the comparison below: the message must really come from a parse error.
  ASSERT_EQ(reader_message.rfind("[json.exception.parse_error", 0), 0u) << reader_message;
  EXPECT_EQ(read(json::array({"records"})).error, reader_message);
  // A by-key read that reaches the bad row fails the same way as a whole-bucket read.
  EXPECT_EQ(read(json::array({"records"}), json::array({"a", "b"})).error, reader_message);
}

// ---- answers written as text --------------------------------------------------

// Stores `text` under the key as it stands, bypassing the commit's writer.
void store_raw(RawDb& db, const std::string& bucket, const std::string& key, const std::string& text) {
  // Each text is bound with its explicit byte length and copied by SQLITE_TRANSIENT, so invalid
  // UTF-8 and odd bytes reach the table as given.
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "INSERT INTO workspace_flat_entries(bucket,key,value) VALUES(?1,?2,?3)", -1,
                               &statement, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(statement, 1, bucket.data(), static_cast<int>(bucket.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db.get());
  sqlite3_finalize(statement);
}

std::string column(sqlite3_stmt* statement, int index) {
  // The text is fetched before its length and cut by the byte count, so it is not cut short at a
  // zero byte.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
}

// The read's answer built the slow way: each stored text parsed, the answer
// one nlohmann value, written as the transport writes a value.
std::string parsed_answer(RawDb& db, const std::vector<std::string>& buckets,
                          const std::optional<std::vector<std::string>>& keys) {
  // Buckets asked twice land on the same member of `lists`, as in the read's answer.
  json lists = json::object();
  for (const auto& bucket : buckets) {
    json list = json::array();
    sqlite3_stmt* statement = nullptr;
    // By key, one point lookup per asked key; whole buckets are ordered by key, matching the byte
    // order tested above.
    const char* sql = keys ? "SELECT value FROM workspace_flat_entries WHERE bucket=?1 AND key=?2"
                           : "SELECT key,value FROM workspace_flat_entries WHERE bucket=?1 ORDER BY key";
    EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql, -1, &statement, nullptr), SQLITE_OK);
    sqlite3_bind_text(statement, 1, bucket.c_str(), -1, SQLITE_TRANSIENT);
    if (!keys) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        // Stored keys go through lossy_utf8 because they may hold bytes that are not UTF-8; asked
        // keys below are used as given.
        list.push_back(json{{"key", lossy_utf8(column(statement, 0))}, {"value", json::parse(column(statement, 1))}});
      }
    } else {
      for (const auto& key : *keys) {
        // The reset makes the statement run again; the bucket bound at ?1 stays bound, and only
        // the key is rebound.
        sqlite3_reset(statement);
        sqlite3_bind_text(statement, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        // A missing key is skipped, as the read does.
        if (sqlite3_step(statement) != SQLITE_ROW) continue;
        list.push_back(json{{"key", key}, {"value", json::parse(column(statement, 0))}});
      }
    }
    sqlite3_finalize(statement);
    lists[bucket] = std::move(list);
  }
  const std::int64_t counter = db.integer("SELECT value FROM workspace_flat_counter");
  // Compact output, non-ASCII left unescaped, and invalid UTF-8 replaced instead of throwing.
  return json{{"buckets", lists}, {"counter", counter}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST_F(SqliteWorkspace, AnswersAreTheBytesParsedValuesWouldGive) {
  // Values as a commit writes them, and then the same kinds of value written
  // some other way, which must read exactly as if they were parsed.
  ASSERT_TRUE(
      commit(
          0,
          json::array({
              json{{"bucket", "drafts"},
                   {"key", "string"},
                   {"value", "s \"q\" \\ / caf\xC3\xA9 \xF0\x9F\x98\x80 \n\t\x01\x7F"}},
              json{{"bucket", "drafts"}, {"key", "five"}, {"value", 5.0}},
              json{{"bucket", "drafts"}, {"key", "thousand"}, {"value", json::parse("1e3")}},
              json{{"bucket", "drafts"}, {"key", "minus zero"}, {"value", -0.0}},
              json{{"bucket", "drafts"},
                   {"key", "integers"},
                   {"value", json::array({0, -7, std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::uint64_t>::max()})}},
              json{{"bucket", "drafts"}, {"key", "reals"}, {"value", json::array({0.1, 1.5e-7, 1e300, -2.5, 5e-324})}},
              json{{"bucket", "drafts"},
                   {"key", "object"},
                   {"value", json::parse(R"({"z":{"y":[1,{"b":null,"a":true}]},"B":"x","a\n":1,"a!":2})")}},
              json{{"bucket", "drafts"}, {"key", "null"}, {"value", nullptr}},
              json{{"bucket", "drafts"}, {"key", "empty"}, {"value", json::object()}},
          }))
          .ok);
  // Texts a commit would never write: escapes, surrogate pairs, exponent forms, integers just past
  // the 64-bit ranges, unsorted and duplicate members, stray whitespace and deep nesting; each
  // must read as parsing and re-dumping it would give.
  const std::string stored[] = {R"("a\"b\\c\n\t\b\f\r\u0001\u001f")",
                                R"("\u00e9\u0041")",
                                "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
                                R"("\/")",
                                R"("\ud83d\ude00")",
                                R"("\u001F\u0008")",
                                "\"\x7F\"",
                                "5.0",
                                "1e3",
                                "1E3",
                                "-0",
                                "-0.0",
                                "0",
                                "-12",
                                "1.5",
                                "0.10000000000000001",
                                "18446744073709551615",
                                "18446744073709551616",
                                "-9223372036854775809",
                                "1e+100",
                                R"({"b":1,"a":2})",
                                R"({"a":1,"a":2})",
                                R"({"a":{"c":[1,{"e":null,"d":true}]},"B":"x"})",
                                R"({"a!":2,"a\n":1})",
                                R"({"a\n":1,"a!":2})",
                                "{}",
                                "[]",
                                "[1, 2]",
                                " null",
                                "null\n",
                                "true",
                                "false",
                                "null",
                                std::string(300, '[') + std::string(300, ']')};
  std::vector<std::string> keys;
  {
    RawDb raw(db(kId));
    for (std::size_t i = 0; i < std::size(stored); ++i) {
      // Three-digit suffixes from 100, so string order of the keys matches their index order for
      // all 34 texts.
      keys.push_back("v" + std::to_string(100 + i));
      store_raw(raw, "records", keys.back(), stored[i]);
    }
    // Keys that need escaping, a non-ASCII key and one that is not valid UTF-8, all stored in the
    // whole-bucket read's range.
    for (const std::string key : {"", "k \"q\" \\ \n \x01", "caf\xC3\xA9", "\x7F", "bad\xFF\xC3"}) {
      store_raw(raw, "records", key, R"({"key":"odd"})");
    }
  }
  std::vector<std::string> asked(keys.rbegin(), keys.rend());
  // Reversed order, then a missing key, a repeat of v100, the empty key and the non-ASCII key.
  asked.insert(asked.end(), {"missing", "v100", "", "caf\xC3\xA9"});

  struct Read {
    std::vector<std::string> buckets;
    std::optional<std::vector<std::string>> keys;
  };
  // Covers single and several buckets, a bucket asked twice, and key lists across buckets where
  // most keys are absent.
  const Read reads[] = {
      {{"records"}, std::nullopt},
      {{"drafts"}, std::nullopt},
      {{"drafts", "meta", "records"}, std::nullopt},
      {{"records", "drafts", "meta", "records"}, std::nullopt},
      {{"records"}, asked},
      {{"records", "drafts"}, std::vector<std::string>{"v101", "string", "object", "v100"}},
  };
  RawDb look(db(kId));
  for (const auto& r : reads) {
    const json keys_json = r.keys ? json(*r.keys) : json(nullptr);
    // The reference is built from the same file after every write, so it sees exactly what the
    // read sees.
    EXPECT_EQ(read_text(r.buckets, keys_json), parsed_answer(look, r.buckets, r.keys)) << json(r.buckets).dump();
  }
}

TEST_F(SqliteWorkspace, CommitWaitsForAnotherWriterThenFailsAsLocked) {
  put(0, "records", "a", 1);
  RawDb holder(db(kId));
  // BEGIN IMMEDIATE takes the write lock at once and holds it until the ROLLBACK below.
  holder.exec("BEGIN IMMEDIATE");
  // SQLite's own locked message comes through, and the commit is not applied.
  EXPECT_EQ(commit(1, json::parse(R"([{"bucket":"records","key":"b","value":2}])")).error, "database is locked");
  holder.exec("ROLLBACK");
  EXPECT_EQ(counter(), 1);
  // Once the lock is gone, counter 1 is still the current one.
  EXPECT_TRUE(commit(1, json::array()).ok);
}

TEST_F(SqliteWorkspace, ReadOfACurrentFileDoesNotWaitForAnotherWriter) {
  put(0, "records", "a", 1);
  RawDb holder(db(kId));
  // In WAL mode a reader works from the last committed state while another connection holds the
  // write lock.
  holder.exec("BEGIN IMMEDIATE");
  holder.exec("INSERT INTO workspace_flat_entries VALUES('records','b','2')");
  // The writer's uncommitted row is not seen, and the read does not wait for its lock.
  EXPECT_EQ(read_text(json::array({"records"})), R"({"buckets":{"records":[{"key":"a","value":1}]},"counter":1})");
  holder.exec("ROLLBACK");
}

TEST_F(SqliteWorkspace, AMissingCounterRowOrTableIsPutBackAtTheNextOpen) {
  put(0, "records", "a", 1);
  {
    RawDb look(db(kId));
    // Row deleted first, then the whole table dropped; each open after that answers counter 0.
    look.exec("DELETE FROM workspace_flat_counter");
  }
  EXPECT_EQ(counter(), 0);
  {
    RawDb look(db(kId));
    look.exec("DROP TABLE workspace_flat_counter");
  }
  // The entries survive the dropped counter table; only the counter restarts at 0.
  EXPECT_EQ(read_text(json::array({"records"})), R"({"buckets":{"records":[{"key":"a","value":1}]},"counter":0})");
}

// A commit is durable once answered, before any checkpoint: the files as they
// lie on disk right after the answer (the database and its log, as a power
// cut would leave them; the shared-memory index is not needed) hold it.
TEST_F(SqliteWorkspace, EveryAnsweredCommitIsInACopyOfTheFilesTakenRightAfterIt) {
  const fs::path copies = fs::path(::testing::TempDir()) / "halvane-durability-copies";
  // Cleared first because copy_file refuses to overwrite a copy left by an earlier run.
  fs::remove_all(copies);
  for (int i = 0; i < 40; ++i) {
    // Large values, so the log passes the checkpoint threshold along the way.
    put(i, "records", "k" + std::to_string(i), std::string(120'000, static_cast<char>('a' + i % 26)));
    const fs::path copy = copies / std::to_string(i);
    fs::create_directories(copy);
    // The copy keeps the database's file name so that SQLite finds the copied log under the
    // matching "-wal" name beside it.
    fs::copy_file(db(kId), copy / "kest_flat_v1_w1.db");
    const fs::path log = fs::path(db(kId).string() + "-wal");
    // After a checkpoint the log may be missing, and then the database file alone must hold the
    // commit.
    if (fs::exists(log)) fs::copy_file(log, copy / "kest_flat_v1_w1.db-wal");
    RawDb opened(copy / "kest_flat_v1_w1.db");
    // put(i) landed as the i-th commit, so the counter is i+1.
    EXPECT_EQ(opened.integer("SELECT value FROM workspace_flat_counter"), i + 1) << "after commit " << i;
    EXPECT_EQ(opened.integer("SELECT count(*) FROM workspace_flat_entries WHERE bucket='records'"), i + 1);
    // 120,000 characters plus the two quotes of the stored JSON string.
    EXPECT_EQ(opened.integer("SELECT length(value) FROM workspace_flat_entries WHERE key='k" + std::to_string(i) + "'"),
              120'002);
  }
  fs::remove_all(copies);
}

// ---- `WorkspaceWrite` decoding ----------------------------------------------

struct DecodeCase {
  // The `writes` member as JSON text, and the decoder detail expected after the command prefix.
  const char* writes;
  const char* detail;
};
// Test names that stay the same from one run to the next.
void PrintTo(const DecodeCase& c, std::ostream* out) {
  // Each byte that is not a letter or digit prints as '_', so "[5]" prints as "_5_".
  for (const char* p = c.writes; *p != '\0'; ++p) *out << (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
}

class SqliteWorkspaceDecoding : public SqliteWorkspace, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(SqliteWorkspaceDecoding, RefusedWithItsDetailAndNothingIsApplied) {
  const auto& c = GetParam();
  json payload = {{"userId", kId}, {"expectedCounter", 0}, {"writes", json::parse(c.writes)}};
  // The detail is prefixed with the argument and command names, as the router reports decode
  // failures.
  EXPECT_EQ(error("desktop_workspace_commit", payload),
            std::string("invalid args `writes` for command `desktop_workspace_commit`: ") + c.detail);
  // No data directory means the database code was never reached.
  EXPECT_FALSE(fs::exists(data_dir()));  // the command did not run
}

// The array form is positional (bucket, key, value, clear, delete): three to five elements decode,
// so lengths 0 to 2 and 6 are refused.
INSTANTIATE_TEST_SUITE_P(
    Details, SqliteWorkspaceDecoding,
    ::testing::Values(
        DecodeCase{"{}", "invalid type: map, expected a sequence"},
        DecodeCase{"null", "invalid type: null, expected a sequence"},
        DecodeCase{"[5]", "invalid type: integer `5`, expected struct WorkspaceWrite"},
        DecodeCase{R"([{"bucket":"records","key":"a"}, "x"])",
                   "invalid type: string \"x\", expected struct WorkspaceWrite"},
        DecodeCase{R"([{"key":"a"}])", "missing field `bucket`"},
        DecodeCase{R"([{"bucket":1,"key":"a"}])", "invalid type: integer `1`, expected a string"},
        DecodeCase{R"([{"bucket":null}])", "invalid type: null, expected a string"},
        DecodeCase{R"([{"bucket":"records","key":5}])", "invalid type: integer `5`, expected a string"},
        DecodeCase{R"([{"bucket":"records","key":["a"]}])", "invalid type: sequence, expected a string"},
        DecodeCase{R"([{"bucket":"records","clear":null}])", "invalid type: null, expected a boolean"},
        DecodeCase{R"([{"bucket":"records","key":"a","delete":"yes"}])",
                   "invalid type: string \"yes\", expected a boolean"},
        DecodeCase{R"([{"bucket":"records","key":"a","delete":1}])", "invalid type: integer `1`, expected a boolean"},
        DecodeCase{"[[]]", "invalid length 0, expected struct WorkspaceWrite with 5 elements"},
        DecodeCase{R"([["records"]])", "invalid length 1, expected struct WorkspaceWrite with 5 elements"},
        DecodeCase{R"([["records","a"]])", "invalid length 2, expected struct WorkspaceWrite with 5 elements"},
        DecodeCase{R"([["records","a",1,false,false,0]])", "invalid length 6, expected fewer elements in array"},
        DecodeCase{R"([[1,"a",1]])", "invalid type: integer `1`, expected a string"},
        DecodeCase{R"([["records","a",1,null]])", "invalid type: null, expected a boolean"},
        DecodeCase{R"([{"bucket":"records","key":"a","value":1},{"bucket":"records","key":"b"},{"key":"c"}])",
                   "missing field `bucket`"}));

TEST_F(SqliteWorkspace, ArrayFormsAndNullKeysAreAccepted) {
  // Trace: a, b and c are put; the fifth element true deletes b; the fourth element true clears
  // drafts with a null key; d's extra member is ignored.
  ASSERT_TRUE(commit(0, json::parse(R"([["records","a",{"v":1}], ["records","b",2,false], ["records","c",3,false,false],
      ["records","b",null,false,true], ["drafts",null,null,true],
      {"bucket":"records","key":"d","value":4,"extra":"ignored"}])"))
                  .ok);
  EXPECT_EQ(
      read_text(json::array({"records"})),
      R"({"buckets":{"records":[{"key":"a","value":{"v":1}},{"key":"c","value":3},{"key":"d","value":4}]},"counter":1})");
  // A null key decodes, but a put still needs a key, so the command refuses it in the object form
  // and the array form alike.
  EXPECT_EQ(commit(1, json::parse(R"([{"bucket":"records","key":null}])")).error, "missing workspace key");
  EXPECT_EQ(commit(1, json::parse(R"([["records",null,1]])")).error, "missing workspace key");
}

}  // namespace
}  // namespace halvane::testing
