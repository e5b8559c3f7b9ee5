// The workspace database: reads by bucket or key, counter-checked commits and
// the `WorkspaceWrite` decoder, through the router on real files.
#include <gtest/gtest.h>

#include <cctype>

#include <limits>

#include "sqlite/workspace_database.h"
#include "support/sqlite_fixture.h"

namespace halvane::testing {
namespace {

const char* const kId = "flat_v1_w1";

class SqliteWorkspace : public SqliteTest {
 protected:
  Answer read(const json& buckets, const json& keys = nullptr, const std::string& id = kId) {
    json payload = {{"userId", id}, {"buckets", buckets}};
    if (!keys.is_null()) payload["keys"] = keys;
    return call("desktop_workspace_read", payload);
  }
  Answer commit(std::int64_t expected, const json& writes, const std::string& id = kId) {
    return call("desktop_workspace_commit", json{{"userId", id}, {"expectedCounter", expected}, {"writes", writes}});
  }
  // The answer's exact JSON text, member order included.
  std::string read_text(const json& buckets, const json& keys = nullptr) {
    Answer answer = read(buckets, keys);
    EXPECT_TRUE(answer.ok) << answer.error;
    return answer.value.dump();
  }
  void put(std::int64_t expected, const std::string& bucket, const std::string& key, const json& value) {
    Answer answer = commit(expected, json::array({json{{"bucket", bucket}, {"key", key}, {"value", value}}}));
    ASSERT_TRUE(answer.ok) << answer.error;
  }
  std::int64_t counter() {
    Answer answer = read(json::array());
    EXPECT_TRUE(answer.ok) << answer.error;
    return answer.value["counter"].get<std::int64_t>();
  }
};

TEST_F(SqliteWorkspace, FirstReadMakesTheFileWithItsSchema) {
  EXPECT_EQ(read_text(json::array({"meta"})), R"({"buckets":{"meta":[]},"counter":0})");
  RawDb look(db(kId));
  EXPECT_EQ(look.text("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type='table' ORDER BY name)"),
            "workspace_flat_counter,workspace_flat_entries");
  EXPECT_EQ(look.text("SELECT singleton || ':' || value FROM workspace_flat_counter"), "1:0");
  EXPECT_EQ(look.text("PRAGMA journal_mode"), "wal");
}

TEST_F(SqliteWorkspace, NamespaceIsCheckedBeforeAnythingIsTouched) {
  for (const char* id : {"Flat_v1_w1", "FLAT_V1_W1", "flat_v1", "flat-v1_w1", "flat_v2_w1", "", "w1", "xflat_v1_w1"}) {
    EXPECT_EQ(read(json::array({"meta"}), nullptr, id).error, "flat workspace namespace required") << id;
    EXPECT_EQ(commit(0, json::array(), id).error, "flat workspace namespace required") << id;
  }
  EXPECT_FALSE(fs::exists(data_dir()));
  // The prefix alone passes the namespace check and is a valid id.
  EXPECT_TRUE(read(json::array({"meta"}), nullptr, "flat_v1_").ok);
  EXPECT_TRUE(fs::exists(db("flat_v1_")));
  EXPECT_EQ(read(json::array({"meta"}), nullptr, "flat_v1_\xC3\xA9").error,
            "database id contains unsupported characters");
}

TEST_F(SqliteWorkspace, ReadsOfEmptyListsAndUnknownBuckets) {
  put(0, "records", "a", 1);
  EXPECT_EQ(read_text(json::array()), R"({"buckets":{},"counter":1})");
  EXPECT_EQ(read_text(json::array({"records", "meta"}), json::array()), R"({"buckets":{"meta":[],"records":[]},"counter":1})");
  EXPECT_EQ(read(json::array({"records", "nope"}), json::array()).error, "unknown workspace bucket");
  EXPECT_EQ(read(json::array({"meta", "Meta"})).error, "unknown workspace bucket");
  EXPECT_EQ(read(json::array({"meta "})).error, "unknown workspace bucket");
  EXPECT_EQ(read_text(json::array({"records", "records"})), R"({"buckets":{"records":[{"key":"a","value":1}]},"counter":1})");
}

TEST_F(SqliteWorkspace, EveryBucketIsAccepted) {
  json writes = json::array();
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
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "ab", "b", "z", "\xC3\xA9"}));
}

TEST_F(SqliteWorkspace, ReadsByKeyFollowTheOrderAsked) {
  ASSERT_TRUE(commit(0, json::parse(R"([{"bucket":"records","key":"k1","value":1},{"bucket":"records","key":"k2","value":2},
                                        {"bucket":"meta","key":"k1","value":"m"}])")).ok);
  EXPECT_EQ(read_text(json::array({"records", "meta"}), json::array({"k2", "missing", "k1"})),
            R"({"buckets":{"meta":[{"key":"k1","value":"m"}],"records":[{"key":"k2","value":2},{"key":"k1","value":1}]},"counter":1})");
  EXPECT_EQ(read_text(json::array({"records"}), json::array({"k1", "k1"})),
            R"({"buckets":{"records":[{"key":"k1","value":1},{"key":"k1","value":1}]},"counter":1})");
}

TEST_F(SqliteWorkspace, ReadThroughTheRouterWithKeysAbsentOrNull) {
  put(0, "records", "a", 1);
  for (const char* payload : {R"({"userId":"flat_v1_w1","buckets":["records"]})",
                              R"({"userId":"flat_v1_w1","buckets":["records"],"keys":null})"}) {
    EXPECT_EQ(ok("desktop_workspace_read", json::parse(payload)).dump(),
              R"({"buckets":{"records":[{"key":"a","value":1}]},"counter":1})");
  }
}

TEST_F(SqliteWorkspace, ValuesAreStoredAsCompactJsonInByteOrder) {
  ASSERT_TRUE(commit(0, json::parse(R"([{"bucket":"records","key":"none"},
      {"bucket":"records","key":"null","value":null},
      {"bucket":"records","key":"string","value":"s \"q\" é\n"},
      {"bucket":"records","key":"object","value":{"z":1,"b":{"y":[1.5,true],"a":null},"B":"x"}},
      {"bucket":"records","key":"number","value":5.0}])")).ok);
  RawDb look(db(kId));
  auto stored = [&](const char* key) {
    return look.text(std::string("SELECT value FROM workspace_flat_entries WHERE key='") + key + "'");
  };
  EXPECT_EQ(stored("none"), "null");
  EXPECT_EQ(stored("null"), "null");
  EXPECT_EQ(stored("string"), "\"s \\\"q\\\" \xC3\xA9\\n\"");
  EXPECT_EQ(stored("object"), R"({"B":"x","b":{"a":null,"y":[1.5,true]},"z":1})");
  EXPECT_EQ(stored("number"), "5.0");
  EXPECT_EQ(read_text(json::array({"records"}), json::array({"none", "string", "object"})),
            R"({"buckets":{"records":[{"key":"none","value":null},{"key":"string","value":"s \"q\" é\n"},)"
            R"({"key":"object","value":{"B":"x","b":{"a":null,"y":[1.5,true]},"z":1}}]},"counter":1})");
}

TEST_F(SqliteWorkspace, CommitsRaiseTheCounterByOneAndRefuseAStaleOne) {
  Answer first = commit(0, json::parse(R"([{"bucket":"records","key":"a","value":1}])"));
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value.dump(), R"({"counter":1})");
  EXPECT_EQ(commit(0, json::parse(R"([{"bucket":"records","key":"a","value":2}])")).error, "workspace_conflict");
  EXPECT_EQ(commit(2, json::array()).error, "workspace_conflict");
  EXPECT_EQ(commit(1, json::array()).value.dump(), R"({"counter":2})");  // an empty list still counts
  EXPECT_EQ(read_text(json::array({"records"})), R"({"buckets":{"records":[{"key":"a","value":1}]},"counter":2})");
}

TEST_F(SqliteWorkspace, StaleListIsRefusedBeforeItsWritesAreLookedAt) {
  put(0, "records", "a", 1);
  EXPECT_EQ(commit(0, json::parse(R"([{"bucket":"nope","key":"a"},{"bucket":"records"}])")).error,
            "workspace_conflict");
  EXPECT_EQ(counter(), 1);
}

TEST_F(SqliteWorkspace, CommitIsAllOrNothing) {
  put(0, "records", "keep", 1);
  struct Case {
    const char* writes;
    const char* error;
  };
  const Case cases[] = {
      {R"([{"bucket":"records","key":"new","value":2},{"bucket":"unknown","key":"x","value":1}])", "unknown workspace bucket"},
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
  ASSERT_TRUE(commit(0, json::parse(R"([
      {"bucket":"records","key":"a","value":1}, {"bucket":"records","key":"b","value":1},
      {"bucket":"records","clear":true},
      {"bucket":"records","key":"c","value":1}, {"bucket":"records","key":"c","value":2},
      {"bucket":"records","key":"d","value":1}, {"bucket":"records","key":"d","delete":true},
      {"bucket":"records","key":"never","delete":true},
      {"bucket":"drafts","key":"x","value":1}, {"bucket":"drafts","key":"x","clear":true,"delete":true},
      {"bucket":"meta","key":"m","value":1,"delete":true}])")).ok);
  EXPECT_EQ(read_text(json::array({"records", "drafts", "meta"})),
            R"({"buckets":{"drafts":[],"meta":[],"records":[{"key":"c","value":2}]},"counter":1})");
}

TEST_F(SqliteWorkspace, CounterOverflowChangesNothing) {
  put(0, "records", "a", 1);
  {
    RawDb tamper(db(kId));
    tamper.exec("UPDATE workspace_flat_counter SET value = 9223372036854775807");
  }
  const std::int64_t top = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(commit(top, json::parse(R"([{"bucket":"records","key":"b","value":2}])")).error, "workspace counter overflow");
  EXPECT_EQ(read_text(json::array({"records"})),
            R"({"buckets":{"records":[{"key":"a","value":1}]},"counter":9223372036854775807})");
}

TEST_F(SqliteWorkspace, MissingCounterRowIsPutBackAtZero) {
  put(0, "records", "a", 1);
  {
    RawDb tamper(db(kId));
    tamper.exec("DELETE FROM workspace_flat_counter");
  }
  EXPECT_EQ(counter(), 0);
}

TEST_F(SqliteWorkspace, StoredTextThatIsNotJsonFailsTheRead) {
  put(0, "records", "a", 1);
  {
    RawDb tamper(db(kId));
    tamper.exec("UPDATE workspace_flat_entries SET value = '{oops'");
  }
  Answer answer = read(json::array({"records"}));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error.rfind("[json.exception.parse_error", 0), 0u) << answer.error;
  EXPECT_FALSE(read(json::array({"records"}), json::array({"a"})).ok);
}

TEST_F(SqliteWorkspace, CommitWaitsForAnotherWriterThenFailsAsLocked) {
  put(0, "records", "a", 1);
  RawDb holder(db(kId));
  holder.exec("BEGIN IMMEDIATE");
  EXPECT_EQ(commit(1, json::parse(R"([{"bucket":"records","key":"b","value":2}])")).error, "database is locked");
  holder.exec("ROLLBACK");
  EXPECT_EQ(counter(), 1);
  EXPECT_TRUE(commit(1, json::array()).ok);
}

// ---- `WorkspaceWrite` decoding ----------------------------------------------

struct DecodeCase {
  const char* writes;
  const char* detail;
};
// Test names that stay the same from one run to the next.
void PrintTo(const DecodeCase& c, std::ostream* out) {
  for (const char* p = c.writes; *p != '\0'; ++p) *out << (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
}

class SqliteWorkspaceDecoding : public SqliteWorkspace, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(SqliteWorkspaceDecoding, RefusedWithItsDetailAndNothingIsApplied) {
  const auto& c = GetParam();
  json payload = {{"userId", kId}, {"expectedCounter", 0}, {"writes", json::parse(c.writes)}};
  EXPECT_EQ(error("desktop_workspace_commit", payload),
            std::string("invalid args `writes` for command `desktop_workspace_commit`: ") + c.detail);
  EXPECT_FALSE(fs::exists(data_dir()));  // the command did not run
}

INSTANTIATE_TEST_SUITE_P(
    Details, SqliteWorkspaceDecoding,
    ::testing::Values(
        DecodeCase{"{}", "invalid type: map, expected a sequence"},
        DecodeCase{"null", "invalid type: null, expected a sequence"},
        DecodeCase{"[5]", "invalid type: integer `5`, expected struct WorkspaceWrite"},
        DecodeCase{R"([{"bucket":"records","key":"a"}, "x"])", "invalid type: string \"x\", expected struct WorkspaceWrite"},
        DecodeCase{R"([{"key":"a"}])", "missing field `bucket`"},
        DecodeCase{R"([{"bucket":1,"key":"a"}])", "invalid type: integer `1`, expected a string"},
        DecodeCase{R"([{"bucket":null}])", "invalid type: null, expected a string"},
        DecodeCase{R"([{"bucket":"records","key":5}])", "invalid type: integer `5`, expected a string"},
        DecodeCase{R"([{"bucket":"records","key":["a"]}])", "invalid type: sequence, expected a string"},
        DecodeCase{R"([{"bucket":"records","clear":null}])", "invalid type: null, expected a boolean"},
        DecodeCase{R"([{"bucket":"records","key":"a","delete":"yes"}])", "invalid type: string \"yes\", expected a boolean"},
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
  ASSERT_TRUE(commit(0, json::parse(R"([["records","a",{"v":1}], ["records","b",2,false], ["records","c",3,false,false],
      ["records","b",null,false,true], ["drafts",null,null,true],
      {"bucket":"records","key":"d","value":4,"extra":"ignored"}])")).ok);
  EXPECT_EQ(read_text(json::array({"records"})),
            R"({"buckets":{"records":[{"key":"a","value":{"v":1}},{"key":"c","value":3},{"key":"d","value":4}]},"counter":1})");
  EXPECT_EQ(commit(1, json::parse(R"([{"bucket":"records","key":null}])")).error, "missing workspace key");
  EXPECT_EQ(commit(1, json::parse(R"([["records",null,1]])")).error, "missing workspace key");
}

}  // namespace
}  // namespace halvane::testing
