#include "sqlite/workspace_database.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string_view>

#include "base/compact_json.h"
#include "base/json_parse.h"
#include "sqlite/compact_text.h"
#include "sqlite/database_files.h"

namespace halvane::sqlite {

namespace {

constexpr std::string_view kNamespace = "flat_v1_";

// Run at an open that finds the schema incomplete: a new file gets both
// tables and the counter row at 0, and a missing counter row is put back.
constexpr const char* kSchema =
    "\n"
    "CREATE TABLE IF NOT EXISTS workspace_flat_entries (\n"
    " bucket TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(bucket,key)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS workspace_flat_counter (\n"
    " singleton INTEGER PRIMARY KEY CHECK(singleton=1), value INTEGER NOT NULL\n"
    ");\n"
    "INSERT OR IGNORE INTO workspace_flat_counter(singleton,value) VALUES(1,0);\n";

constexpr const char* kBuckets[] = {"meta",    "jobs",     "outbox",   "replay",    "drafts",    "records",
                                    "staging", "outcomes", "rejected", "revisions", "references"};

constexpr const char* kSelectCounter = "SELECT value FROM workspace_flat_counter WHERE singleton=1";
constexpr const char* kSchemaTables =
    "SELECT count(*) FROM sqlite_master WHERE type='table' "
    "AND name IN ('workspace_flat_entries','workspace_flat_counter')";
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

// The bytes of a TEXT column, valid until the statement moves on.
std::string_view column_view(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  const int size = sqlite3_column_bytes(statement, column);
  return text != nullptr ? std::string_view(text, static_cast<std::size_t>(size)) : std::string_view();
}

// A stored value as the answer writes it. What a commit stores is compact
// JSON already and is copied as it stands; any other text is parsed and
// written again, so it reads exactly as a parsed value would, and text that
// is not JSON fails with the reader's message. Only generic SQL can have put
// a value deeper than the reader takes there: that read fails and names the
// entry, which stays as it is.
Status append_stored(std::string& out, std::string_view bucket, std::string_view key, std::string_view stored) {
  if (is_compact_json(stored)) {
    out += stored;
    return done();
  }
  auto value = parse_json(stored);
  if (!value && value.error() == kJsonTooDeep) {
    return fail("the stored value of key `" + std::string(key) + "` in bucket `" + std::string(bucket) +
                "` is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels; it was left as it is");
  }
  if (!value) return value.failure();
  out += compact_json(*value);
  return done();
}

// Room for `more` bytes at the end of a growing answer. A whole bucket can
// be a hundred megabytes written once into fresh memory, and faulting that in
// page by page of 4 KiB cost more than reading the rows; so a large buffer is
// offered huge pages (advice the kernel may ignore) before it is written to.
// Once the answer is past a few megabytes it grows at once to `expected`
// (about what a whole read answers), not by doubling: each doubling copied
// the answer so far and faulted in a buffer twice its size. Pages reserved
// and never written are never faulted in.
void make_room(std::string& out, std::size_t more, std::size_t expected = 0) {
  constexpr std::uintptr_t kHugePage = 2 << 20;
  constexpr std::size_t kAdvisedFrom = 4 * kHugePage;
  const std::size_t needed = out.size() + more;
  if (needed <= out.capacity()) return;
  std::string bigger;
  std::size_t capacity = std::max(needed, 2 * out.capacity());
  if (out.capacity() >= kAdvisedFrom) capacity = std::max(capacity, expected);
  bigger.reserve(capacity);
  if (bigger.capacity() >= kAdvisedFrom) {
    // Whole huge pages inside the buffer only.
    const auto start = reinterpret_cast<std::uintptr_t>(bigger.data());
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (start + bigger.capacity()) & ~(kHugePage - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  bigger.append(out);
  out.swap(bigger);
}

// About the bytes a read of whole buckets answers at most: the database file
// and its log, which hold every stored key and value and more besides (an
// answer that outgrows it still grows as before).
std::size_t answer_estimate(const Connection& connection) {
  const char* file = sqlite3_db_filename(connection.get(), "main");
  if (file == nullptr || *file == '\0') return 0;
  std::error_code error;
  std::uintmax_t bytes = 0;
  for (const std::string& path : {std::string(file), std::string(file) + "-wal"}) {
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error) bytes += size;
  }
  return static_cast<std::size_t>(bytes);
}

// What an entry adds around its key and value: {"key":"…","value":…} and a comma.
constexpr std::size_t kEntryFraming = 32;

// {"key":…,"value":…}, after a comma unless it is the list's first.
Status append_entry(std::string& out, bool& first, std::string_view bucket, std::string_view key,
                    std::string_view stored, std::size_t expected) {
  make_room(out, key.size() + stored.size() + kEntryFraming, expected);
  out += first ? "{\"key\":" : ",{\"key\":";
  first = false;
  append_json_string(out, key);
  out += ",\"value\":";
  HALVANE_CHECK(append_stored(out, bucket, key, stored));
  out += '}';
  return done();
}

struct ReadStatements {
  Cached whole{kSelectBucket};
  Cached by_key{kSelectKey};
};

// One bucket's list of entries as JSON text.
Status append_bucket(std::string& out, const Connection& connection, ReadStatements& statements,
                     const std::string& bucket, const std::optional<std::vector<std::string>>& keys,
                     std::size_t expected) {
  out += '[';
  bool first = true;
  if (!keys) {
    HALVANE_TRY(statement, statements.whole.get(connection));
    bind_text(statement, 1, bucket);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      HALVANE_CHECK(append_entry(out, first, bucket, column_view(statement, 0), column_view(statement, 1), expected));
    }
    if (rc != SQLITE_DONE) return fail(connection.error());
  } else {
    for (const auto& key : *keys) {
      HALVANE_TRY(statement, statements.by_key.get(connection));
      bind_text(statement, 1, bucket);
      bind_text(statement, 2, key);
      int rc = sqlite3_step(statement);
      if (rc == SQLITE_DONE) continue;
      if (rc != SQLITE_ROW) return fail(connection.error());
      auto appended = append_entry(out, first, bucket, key, column_view(statement, 0), expected);
      // Not left running: COMMIT refuses while a statement is mid-way.
      sqlite3_reset(statement);
      HALVANE_CHECK(appended);
    }
  }
  out += ']';
  return done();
}

// Log frames (pages) at which a commit folds the log back into the file.
// Lower than SQLite's own threshold of 1,000: every command opens the first
// connection of its process, which rebuilds the log's index by reading the
// whole log (about 3.5 ms per 1,000 frames here), while a fold costs about
// three fsyncs; at 128 frames a read pays at most half a megabyte of log and
// a small commit well under a tenth of an fsync for the folds.
constexpr int kCheckpointFrames = 128;

// After each commit, in place of SQLite's automatic checkpoint: at the
// threshold, checkpoint the whole log and truncate it to nothing, so a log
// left long (a snapshot of a hundred megabytes) never costs every later call
// its rebuild. A reader of another process holding the log keeps it for the
// next commit to try; nobody waits for it.
int fold_log(void*, sqlite3* db, const char* schema, int frames) {
  if (frames < kCheckpointFrames) return SQLITE_OK;
  sqlite3_busy_timeout(db, 0);
  sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return SQLITE_OK;
}

// Whether the schema batch would change nothing: both tables and the counter
// row are there. Answered by reads alone, so an open of a current file never
// takes the write lock (the batch's INSERT OR IGNORE would, and so wait up to
// the busy time-out behind another process's writer). Any failure here is
// left to the batch, which reports it.
bool schema_current(const Connection& connection) {
  auto tables = prepare_fixed(connection, kSchemaTables);
  if (!tables || sqlite3_step(tables->get()) != SQLITE_ROW || sqlite3_column_int(tables->get(), 0) != 2) return false;
  auto counter = prepare_fixed(connection, kSelectCounter);
  return counter && sqlite3_step(counter->get()) == SQLITE_ROW;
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
  // Closing the last connection would checkpoint the log into the file: two
  // more fsyncs per command, buying no durability (a commit is durable once
  // the log is synced). fold_log checkpoints the log instead, inside the
  // commit that takes it to kCheckpointFrames.
  if (sqlite3_db_config(connection.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
    return fail(connection.error());
  }
  sqlite3_wal_hook(connection.get(), fold_log, nullptr);
  if (!schema_current(connection)) HALVANE_CHECK(connection.exec(kSchema));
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

Outcome<std::string> WorkspaceFlatDatabase::read(const std::vector<std::string>& buckets,
                                                 const std::optional<std::vector<std::string>>& keys) {
  HALVANE_TRY(transaction, Transaction::begin(connection_, Transaction::Mode::Deferred));
  HALVANE_TRY(count, counter());
  ReadStatements statements;
  const std::size_t expected = keys ? 0 : answer_estimate(connection_);
  std::string out = "{\"buckets\":{";
  const auto member = [&out](std::string_view name) {
    if (out.back() != '{') out += ',';
    append_json_string(out, name);
    out += ':';
  };
  // Buckets are read in the order asked, but answered in byte order of their
  // names, a name asked twice once with its last list. Names already asked in
  // that order (a single bucket, say) are written in place; otherwise the
  // lists are collected first.
  if (std::adjacent_find(buckets.begin(), buckets.end(), std::greater_equal<>()) == buckets.end()) {
    for (const auto& bucket : buckets) {
      HALVANE_CHECK(workspace_bucket(bucket));
      member(bucket);
      HALVANE_CHECK(append_bucket(out, connection_, statements, bucket, keys, expected));
    }
  } else {
    std::map<std::string_view, std::string> lists;
    for (const auto& bucket : buckets) {
      HALVANE_CHECK(workspace_bucket(bucket));
      std::string list;
      HALVANE_CHECK(append_bucket(list, connection_, statements, bucket, keys, expected));
      lists[bucket] = std::move(list);
    }
    for (const auto& [name, list] : lists) {
      make_room(out, list.size() + kEntryFraming);
      member(name);
      out += list;
    }
  }
  HALVANE_CHECK(transaction.commit());
  out += "},\"counter\":";
  out += std::to_string(count);
  out += '}';
  return out;
}

Outcome<std::int64_t> WorkspaceFlatDatabase::commit(std::int64_t expected_counter,
                                                    const std::vector<WorkspaceWrite>& writes) {
  // Takes the write lock before the counter is read, so no other writer can
  // move it between the check and the writes.
  HALVANE_TRY(transaction, Transaction::begin(connection_, Transaction::Mode::Immediate));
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
    bind_text(statement, 3, write.value != nullptr ? compact_json(*write.value) : "null");
    HALVANE_CHECK(run_to_end(connection_, statement));
  }
  if (current == std::numeric_limits<std::int64_t>::max()) return fail("workspace counter overflow");
  const std::int64_t next = current + 1;
  HALVANE_TRY(update, prepare_fixed(connection_, kUpdateCounter));
  sqlite3_bind_int64(update.get(), 1, next);
  HALVANE_CHECK(run_to_end(connection_, update.get()));
  HALVANE_CHECK(transaction.commit());
  return next;
}

Outcome<std::string> workspace_read(const std::filesystem::path& data_dir, const std::string& id,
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
