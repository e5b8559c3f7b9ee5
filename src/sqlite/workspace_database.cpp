#include "sqlite/workspace_database.h"

#include <limits>
#include <string_view>

#include "sqlite/database_files.h"
#include "sqlite/sql_values.h"

namespace halvane::sqlite {

namespace {

constexpr std::string_view kNamespace = "flat_v1_";

// Run on every open: a new file gets both tables and the counter row at 0, and
// a missing counter row is put back.
constexpr const char* kSchema =
    "\n"
    "CREATE TABLE IF NOT EXISTS workspace_flat_entries (\n"
    " bucket TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(bucket,key)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS workspace_flat_counter (\n"
    " singleton INTEGER PRIMARY KEY CHECK(singleton=1), value INTEGER NOT NULL\n"
    ");\n"
    "INSERT OR IGNORE INTO workspace_flat_counter(singleton,value) VALUES(1,0);\n";

constexpr const char* kBuckets[] = {"meta",     "jobs",     "outbox",   "replay",    "drafts",    "records",
                                    "staging",  "outcomes", "rejected", "revisions", "references"};

constexpr const char* kSelectCounter = "SELECT value FROM workspace_flat_counter WHERE singleton=1";
constexpr const char* kSelectBucket = "SELECT key,value FROM workspace_flat_entries WHERE bucket=?1 ORDER BY key";
constexpr const char* kSelectKey = "SELECT value FROM workspace_flat_entries WHERE bucket=?1 AND key=?2";
constexpr const char* kClearBucket = "DELETE FROM workspace_flat_entries WHERE bucket=?1";
constexpr const char* kDeleteKey = "DELETE FROM workspace_flat_entries WHERE bucket=?1 AND key=?2";
constexpr const char* kPut =
    "INSERT INTO workspace_flat_entries(bucket,key,value) VALUES(?1,?2,?3) "
    "ON CONFLICT(bucket,key) DO UPDATE SET value=excluded.value";
constexpr const char* kUpdateCounter = "UPDATE workspace_flat_counter SET value=?1 WHERE singleton=1";

// Each statement is prepared once per call and reset between uses.
class Cached {
 public:
  explicit Cached(const char* sql) : sql_(sql) {}
  Outcome<sqlite3_stmt*> get(const Connection& connection) {
    if (!statement_) {
      HALVANE_TRY(prepared, prepare_fixed(connection, sql_));
      statement_ = std::move(prepared);
    }
    sqlite3_reset(statement_.get());
    sqlite3_clear_bindings(statement_.get());
    return statement_.get();
  }

 private:
  const char* sql_;
  PreparedStatement statement_;
};

void bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Runs a statement that yields no rows.
Status run_to_end(const Connection& connection, sqlite3_stmt* statement) {
  int rc = sqlite3_step(statement);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::string text = connection.error();
    sqlite3_reset(statement);
    return fail(std::move(text));
  }
  sqlite3_reset(statement);
  return done();
}

Outcome<nlohmann::json> parse_stored(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

nlohmann::json entry(std::string key, nlohmann::json value) {
  nlohmann::json object = nlohmann::json::object();
  object["key"] = std::move(key);
  object["value"] = std::move(value);
  return object;
}

}  // namespace

Status workspace_bucket(const std::string& name) {
  for (const char* bucket : kBuckets) {
    if (name == bucket) return done();
  }
  return fail("unknown workspace bucket");
}

Outcome<Connection> workspace_connection(const std::filesystem::path& data_dir, const std::string& id) {
  if (id.size() < kNamespace.size() || std::string_view(id).substr(0, kNamespace.size()) != kNamespace) {
    return fail("flat workspace namespace required");
  }
  HALVANE_TRY(path, db_path(data_dir, id));
  HALVANE_TRY(connection, sqlite::open(path));
  HALVANE_CHECK(connection.exec(kSchema));
  return connection;
}

Outcome<WorkspaceFlatDatabase> WorkspaceFlatDatabase::open(const std::filesystem::path& data_dir,
                                                           const std::string& id) {
  HALVANE_TRY(connection, workspace_connection(data_dir, id));
  return WorkspaceFlatDatabase(std::move(connection));
}

Outcome<std::int64_t> WorkspaceFlatDatabase::counter() {
  HALVANE_TRY(statement, prepare_fixed(connection_, kSelectCounter));
  int rc = sqlite3_step(statement.get());
  if (rc == SQLITE_DONE) return fail("workspace counter row is missing");
  if (rc != SQLITE_ROW) return fail(connection_.error());
  return sqlite3_column_int64(statement.get(), 0);
}

Outcome<nlohmann::json> WorkspaceFlatDatabase::read(const std::vector<std::string>& buckets,
                                                    const std::optional<std::vector<std::string>>& keys) {
  HALVANE_CHECK(connection_.exec("BEGIN DEFERRED"));
  auto result = read_in_transaction(buckets, keys);
  if (!result) connection_.rollback_if_open();
  return result;
}

Outcome<nlohmann::json> WorkspaceFlatDatabase::read_in_transaction(
    const std::vector<std::string>& buckets, const std::optional<std::vector<std::string>>& keys) {
  HALVANE_TRY(count, counter());
  Cached whole(kSelectBucket);
  Cached by_key(kSelectKey);
  nlohmann::json lists = nlohmann::json::object();
  for (const auto& bucket : buckets) {
    HALVANE_CHECK(workspace_bucket(bucket));
    nlohmann::json list = nlohmann::json::array();
    if (!keys) {
      HALVANE_TRY(statement, whole.get(connection_));
      bind_text(statement, 1, bucket);
      int rc;
      while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        HALVANE_TRY(value, parse_stored(column_text(statement, 1)));
        list.push_back(entry(lossy_utf8(column_text(statement, 0)), std::move(value)));
      }
      if (rc != SQLITE_DONE) return fail(connection_.error());
    } else {
      for (const auto& key : *keys) {
        HALVANE_TRY(statement, by_key.get(connection_));
        bind_text(statement, 1, bucket);
        bind_text(statement, 2, key);
        int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE) continue;
        if (rc != SQLITE_ROW) return fail(connection_.error());
        std::string stored = column_text(statement, 0);
        // Not left running: COMMIT refuses while a statement is mid-way.
        sqlite3_reset(statement);
        HALVANE_TRY(value, parse_stored(stored));
        list.push_back(entry(key, std::move(value)));
      }
    }
    lists[bucket] = std::move(list);
  }
  HALVANE_CHECK(connection_.exec("COMMIT"));
  nlohmann::json answer = nlohmann::json::object();
  answer["buckets"] = std::move(lists);
  answer["counter"] = count;
  return answer;
}

Outcome<std::int64_t> WorkspaceFlatDatabase::commit(std::int64_t expected_counter,
                                                    const std::vector<WorkspaceWrite>& writes) {
  // Takes the write lock before the counter is read, so no other writer can
  // move it between the check and the writes.
  HALVANE_CHECK(connection_.exec("BEGIN IMMEDIATE"));
  auto result = commit_in_transaction(expected_counter, writes);
  if (!result) connection_.rollback_if_open();
  return result;
}

Outcome<std::int64_t> WorkspaceFlatDatabase::commit_in_transaction(std::int64_t expected_counter,
                                                                   const std::vector<WorkspaceWrite>& writes) {
  HALVANE_TRY(current, counter());
  // A stale list is refused before its writes are looked at.
  if (current != expected_counter) return fail("workspace_conflict");
  Cached clear(kClearBucket);
  Cached remove(kDeleteKey);
  Cached put(kPut);
  for (const auto& write : writes) {
    HALVANE_CHECK(workspace_bucket(write.bucket));
    if (write.clear) {
      HALVANE_TRY(statement, clear.get(connection_));
      bind_text(statement, 1, write.bucket);
      HALVANE_CHECK(run_to_end(connection_, statement));
      continue;
    }
    if (!write.key) return fail("missing workspace key");
    if (write.remove) {
      HALVANE_TRY(statement, remove.get(connection_));
      bind_text(statement, 1, write.bucket);
      bind_text(statement, 2, *write.key);
      HALVANE_CHECK(run_to_end(connection_, statement));
      continue;
    }
    HALVANE_TRY(statement, put.get(connection_));
    bind_text(statement, 1, write.bucket);
    bind_text(statement, 2, *write.key);
    bind_text(statement, 3, compact_json(write.value));
    HALVANE_CHECK(run_to_end(connection_, statement));
  }
  if (current == std::numeric_limits<std::int64_t>::max()) return fail("workspace counter overflow");
  const std::int64_t next = current + 1;
  HALVANE_TRY(update, prepare_fixed(connection_, kUpdateCounter));
  sqlite3_bind_int64(update.get(), 1, next);
  HALVANE_CHECK(run_to_end(connection_, update.get()));
  HALVANE_CHECK(connection_.exec("COMMIT"));
  return next;
}

Outcome<nlohmann::json> workspace_read(const std::filesystem::path& data_dir, const std::string& id,
                                       const std::vector<std::string>& buckets,
                                       const std::optional<std::vector<std::string>>& keys) {
  HALVANE_TRY(database, WorkspaceFlatDatabase::open(data_dir, id));
  return database.read(buckets, keys);
}

Outcome<nlohmann::json> workspace_commit(const std::filesystem::path& data_dir, const std::string& id,
                                         std::int64_t expected_counter, const std::vector<WorkspaceWrite>& writes) {
  HALVANE_TRY(database, WorkspaceFlatDatabase::open(data_dir, id));
  HALVANE_TRY(counter, database.commit(expected_counter, writes));
  nlohmann::json answer = nlohmann::json::object();
  answer["counter"] = counter;
  return answer;
}

}  // namespace halvane::sqlite
