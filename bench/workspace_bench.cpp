// The workspace database against the same SQLite work written by hand, in the
// same run:
//   - a one-write commit (desktop_workspace_commit's body, its writes decoded
//     as the router hands them over) against BEGIN IMMEDIATE, one upsert, a
//     checked counter update and COMMIT on one persistent connection opened
//     with the same flags and pragmas;
//   - whole-bucket reads of 10,000 and 100,000 records of about 1 KB, up to
//     the answer's text as the transport sends it, against a bare SELECT of
//     the same rows on a connection opened the same way.
// Each line gives the time, the baseline, their ratio and the fsyncs per
// operation. The fsyncs are counted by the kernel, not by SQLite: the binary
// runs itself under strace for a fixed number of operations, twice, and takes
// the difference, so whatever the process does around them cancels out.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "base/compact_json.h"
#include "sqlite/connection.h"
#include "sqlite/database_files.h"
#include "sqlite/sql_values.h"
#include "sqlite/workspace_database.h"
#include "sqlite/workspace_write.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kCommitId = "flat_v1_bench_commit";
constexpr const char* kHandId = "flat_v1_bench_hand";
constexpr int kReadSizes[] = {10'000, 100'000};
// Writes per commit while a read database is filled.
constexpr int kFillBatch = 10'000;
// Operations per counting run; the second run does twice as many.
constexpr int kCountedCommits = 20;
constexpr int kCountedReads = 3;

std::string read_id(int records) { return "flat_v1_bench_read_" + std::to_string(records); }

// A record of about 1 KB as compact JSON, different for every index.
json record(int index) {
  static const char* const kWords[] = {"plan", "review", "draft", "ship", "sync", "board", "sprint", "note"};
  std::string notes;
  for (int i = 0; notes.size() < 880; ++i) {
    notes += kWords[(index + i * 7) % 8];
    notes += ' ';
    notes += std::to_string((index * 31 + i) % 997);
    notes += ' ';
  }
  char id[32];
  std::snprintf(id, sizeof id, "task-%07d", index);
  return json{{"id", id},       {"title", "Task " + std::to_string(index)},
              {"notes", notes}, {"done", index % 3 == 0},
              {"order", index}, {"tags", json::array({"work", index % 2 ? "odd" : "even"})}};
}

std::string record_key(int index) {
  char key[32];
  std::snprintf(key, sizeof key, "task/%07d", index);
  return key;
}

// One folder for the whole run; the databases stay until the process ends so
// the counting runs can reuse them.
class BenchRoot {
 public:
  BenchRoot() {
    std::string pattern = (fs::temp_directory_path() / "halvane-workspace-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    owned_ = true;
  }
  explicit BenchRoot(fs::path existing) : root_(std::move(existing)) {}
  ~BenchRoot() {
    if (!owned_) return;
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  fs::path data_dir() const { return root_ / "data"; }

 private:
  fs::path root_;
  bool owned_ = false;
};

BenchRoot* g_root = nullptr;

fs::path database_file(const std::string& id) { return *sqlite::db_path(g_root->data_dir(), id); }

Outcome<std::int64_t> current_counter(const std::string& id) {
  auto read = sqlite::workspace_read(g_root->data_dir(), id, {}, std::nullopt);
  if (!read) return read.failure();
  return json::parse(*read)["counter"].get<std::int64_t>();
}

// The database of one read size, filled once.
Status fill_records(int records) {
  const std::string id = read_id(records);
  HALVANE_TRY(counter, current_counter(id));
  if (counter > 0) return done();
  for (int start = 0; start < records; start += kFillBatch) {
    // Writes read their values in place, as from a request.
    std::vector<json> values;
    std::vector<sqlite::WorkspaceWrite> writes;
    for (int i = start; i < std::min(records, start + kFillBatch); ++i) values.push_back(record(i));
    for (int i = start; i < std::min(records, start + kFillBatch); ++i) {
      writes.push_back({"records", record_key(i), &values[static_cast<std::size_t>(i - start)], false, false});
    }
    HALVANE_TRY(next, sqlite::workspace_commit(g_root->data_dir(), id, counter, writes));
    counter = next["counter"].get<std::int64_t>();
  }
  return done();
}

// --- the operations measured -------------------------------------------------

// As the router runs desktop_workspace_commit: decode the writes, commit.
Status command_commit(std::int64_t& counter, const json& writes_json) {
  HALVANE_TRY(writes, sqlite::decode_workspace_writes(writes_json));
  HALVANE_TRY(answer, sqlite::workspace_commit(g_root->data_dir(), kCommitId, counter, writes));
  counter = answer["counter"].get<std::int64_t>();
  return done();
}

Status exec_raw(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db));
  return done();
}

Status step_once(sqlite3* db, const char* sql, const std::function<void(sqlite3_stmt*)>& bind) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db));
  bind(statement);
  const int rc = sqlite3_step(statement);
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(db));
  return done();
}

Status hand_commit_on(sqlite3* db, std::int64_t counter, const std::string& key, const std::string& value) {
  HALVANE_CHECK(exec_raw(db, "BEGIN IMMEDIATE"));
  HALVANE_CHECK(step_once(db,
                          "INSERT INTO workspace_flat_entries(bucket,key,value) VALUES('records',?1,?2) "
                          "ON CONFLICT(bucket,key) DO UPDATE SET value=excluded.value",
                          [&](sqlite3_stmt* s) {
                            sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
                            sqlite3_bind_text(s, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
                          }));
  // The counter check and raise in one statement: no row changed means stale.
  HALVANE_CHECK(step_once(db, "UPDATE workspace_flat_counter SET value=value+1 WHERE singleton=1 AND value=?1",
                          [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, counter); }));
  if (sqlite3_changes(db) != 1) return fail("workspace_conflict");
  return exec_raw(db, "COMMIT");
}

// The same SQLite work by hand on one persistent connection, opened once with
// the same flags and pragmas: BEGIN IMMEDIATE, upsert, counter update,
// COMMIT. The least a durable commit costs, with no open or close per call.
class HandConnection {
 public:
  static Outcome<HandConnection> open(const fs::path& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, sqlite::kReadWriteFlags, nullptr);
    HandConnection connection(db);
    if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db));
    sqlite3_busy_timeout(db, sqlite::kBusyTimeoutMs);
    HALVANE_CHECK(exec_raw(db, "PRAGMA journal_mode=WAL"));
    HALVANE_CHECK(exec_raw(db, "PRAGMA foreign_keys=ON"));
    return connection;
  }
  HandConnection(HandConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  ~HandConnection() {
    if (db_ != nullptr) sqlite3_close(db_);
  }
  Status commit(std::int64_t& counter, const std::string& key, const std::string& value) {
    auto committed = hand_commit_on(db_, counter, key, value);
    if (!committed) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (committed) ++counter;
    return committed;
  }

 private:
  explicit HandConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// As the router runs desktop_workspace_read: the answer's text, which the
// transport sends as it stands.
Outcome<std::string> command_read(int records) {
  return sqlite::workspace_read(g_root->data_dir(), read_id(records), {"records"}, std::nullopt);
}

// Whether the read answers every record, checked once outside the timing.
Status check_read(int records) {
  HALVANE_TRY(text, command_read(records));
  if (json::parse(text)["buckets"]["records"].size() != static_cast<std::size_t>(records)) return fail("read failed");
  return done();
}

// The rows and nothing else: open the same way, step the bucket's SELECT, look
// at every key and value text, close.
Outcome<std::size_t> bare_select(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, sqlite::kReadWriteFlags, nullptr) != SQLITE_OK) {
    std::string text = sqlite3_errmsg(db);
    sqlite3_close(db);
    return fail(text);
  }
  sqlite3_busy_timeout(db, sqlite::kBusyTimeoutMs);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT key,value FROM workspace_flat_entries WHERE bucket=?1 ORDER BY key", -1,
                         &statement, nullptr) != SQLITE_OK) {
    std::string text = sqlite3_errmsg(db);
    sqlite3_close(db);
    return fail(text);
  }
  sqlite3_bind_text(statement, 1, "records", -1, SQLITE_STATIC);
  std::size_t rows = 0;
  std::size_t bytes = 0;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* key = sqlite3_column_text(statement, 0);
    const unsigned char* value = sqlite3_column_text(statement, 1);
    bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, 0) + sqlite3_column_bytes(statement, 1));
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(value);
    ++rows;
  }
  std::string text = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (!text.empty()) return fail(text);
  benchmark::DoNotOptimize(bytes);
  return rows;
}

// --- one operation of each case, shared by the timed and the counted runs ----

struct CommitState {
  std::int64_t counter = 0;
  int next_key = 0;
};

json one_write(int index) {
  return json::array({json{{"bucket", "records"}, {"key", record_key(index % 1000)}, {"value", record(index)}}});
}

// Both files get the schema through the command, so they start alike.
Status prepare_commit_databases() {
  for (const char* id : {kCommitId, kHandId}) {
    if (auto counter = current_counter(id); !counter) return counter.failure();
  }
  return done();
}

// The case names, as the counting runs are asked for them.
enum class Case { Commit, HandCommit, Read, BareSelect };

Outcome<Case> case_named(const std::string& name) {
  if (name == "commit") return Case::Commit;
  if (name == "hand_commit") return Case::HandCommit;
  if (name == "read") return Case::Read;
  if (name == "bare_select") return Case::BareSelect;
  return fail("unknown case " + name);
}

// --- the timed runs ----------------------------------------------------------

void BM_WorkspaceCommit(benchmark::State& state) {
  if (auto ready = prepare_commit_databases(); !ready) return state.SkipWithError(ready.error().c_str());
  auto counter = current_counter(kCommitId);
  if (!counter) return state.SkipWithError(counter.error().c_str());
  CommitState commit{*counter, 0};
  std::vector<json> writes;
  for (int i = 0; i < 1000; ++i) writes.push_back(one_write(i));
  for (auto _ : state) {
    auto committed = command_commit(commit.counter, writes[commit.next_key++ % 1000]);
    if (!committed) return state.SkipWithError(committed.error().c_str());
  }
}

void BM_HandCommit(benchmark::State& state) {
  if (auto ready = prepare_commit_databases(); !ready) return state.SkipWithError(ready.error().c_str());
  auto counter = current_counter(kHandId);
  if (!counter) return state.SkipWithError(counter.error().c_str());
  CommitState commit{*counter, 0};
  std::vector<std::string> values;
  for (int i = 0; i < 1000; ++i) values.push_back(compact_json(record(i)));
  auto connection = HandConnection::open(database_file(kHandId));
  if (!connection) return state.SkipWithError(connection.error().c_str());
  for (auto _ : state) {
    const int index = commit.next_key++ % 1000;
    auto committed = connection->commit(commit.counter, record_key(index), values[index]);
    if (!committed) return state.SkipWithError(committed.error().c_str());
  }
}

void BM_WorkspaceRead(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  if (auto filled = fill_records(records); !filled) return state.SkipWithError(filled.error().c_str());
  if (auto checked = check_read(records); !checked) return state.SkipWithError(checked.error().c_str());
  for (auto _ : state) {
    auto text = command_read(records);
    if (!text) return state.SkipWithError(text.error().c_str());
    benchmark::DoNotOptimize(text->data());
  }
}

void BM_BareSelect(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  if (auto filled = fill_records(records); !filled) return state.SkipWithError(filled.error().c_str());
  const fs::path path = database_file(read_id(records));
  for (auto _ : state) {
    auto rows = bare_select(path);
    if (!rows || *rows != static_cast<std::size_t>(records)) return state.SkipWithError("select failed");
  }
}

BENCHMARK(BM_WorkspaceCommit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandCommit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkspaceRead)->Arg(kReadSizes[0])->Arg(kReadSizes[1])->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSelect)->Arg(kReadSizes[0])->Arg(kReadSizes[1])->Unit(benchmark::kMillisecond)->UseRealTime();

// --- the counted runs --------------------------------------------------------

// In the child: `operations` of one case on the databases the timed runs left.
int run_counted(Case which, int records, int operations) {
  auto failed = [](const std::string& text) {
    std::fprintf(stderr, "workspace_bench: %s\n", text.c_str());
    return 1;
  };
  switch (which) {
    case Case::Commit: {
      auto counter = current_counter(kCommitId);
      if (!counter) return failed(counter.error());
      std::int64_t value = *counter;
      for (int i = 0; i < operations; ++i) {
        if (auto committed = command_commit(value, one_write(i)); !committed) return failed(committed.error());
      }
      return 0;
    }
    case Case::HandCommit: {
      auto counter = current_counter(kHandId);
      if (!counter) return failed(counter.error());
      std::int64_t value = *counter;
      auto connection = HandConnection::open(database_file(kHandId));
      if (!connection) return failed(connection.error());
      for (int i = 0; i < operations; ++i) {
        auto committed = connection->commit(value, record_key(i), compact_json(record(i)));
        if (!committed) return failed(committed.error());
      }
      return 0;
    }
    case Case::Read:
      for (int i = 0; i < operations; ++i) {
        if (auto text = command_read(records); !text) return failed(text.error());
      }
      return 0;
    case Case::BareSelect:
      for (int i = 0; i < operations; ++i) {
        if (auto rows = bare_select(database_file(read_id(records))); !rows) return failed(rows.error());
      }
      return 0;
  }
  return 1;
}

// fsync and fdatasync calls of one run of the child under strace, or nullopt
// when strace cannot run here or the child failed (it says why on stderr).
std::optional<long> traced_syncs(const std::string& name, int records, int operations) {
  const fs::path summary = g_root->root() / ("strace-" + name + ".txt");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {"strace",
                                   "-f",
                                   "-qq",
                                   "-c",
                                   "-o",
                                   summary.string(),
                                   "-e",
                                   "trace=fsync,fdatasync",
                                   self,
                                   "--count-syncs",
                                   name,
                                   std::to_string(records),
                                   std::to_string(operations),
                                   g_root->root().string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "strace", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::ifstream in(summary);
  if (!in) return std::nullopt;
  long calls = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> tokens;
    for (std::string token; fields >> token;) tokens.push_back(token);
    if (tokens.size() >= 5 && (tokens.back() == "fsync" || tokens.back() == "fdatasync")) calls += std::stol(tokens[3]);
  }
  return calls;
}

// Syncs per operation: the difference of two runs of n and 2n operations.
std::optional<double> syncs_per_operation(const std::string& name, int records, int operations) {
  const auto once = traced_syncs(name, records, operations);
  const auto twice = traced_syncs(name, records, 2 * operations);
  if (!once || !twice) return std::nullopt;
  return static_cast<double>(*twice - *once) / operations;
}

std::string syncs_text(const std::optional<double>& syncs) {
  if (!syncs) return "n/a (strace could not count them)";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", *syncs);
  return text;
}

// The console table as usual; the ratio lines follow once the syncs are counted.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      ms_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n");  // the table's last line ends in a colour reset without a newline
  }
  std::optional<double> ms(const std::string& name) const {
    const auto found = ms_.find(name);
    return found == ms_.end() ? std::nullopt : std::optional<double>(found->second);
  }

 private:
  std::map<std::string, double> ms_;
};

void print_ratios(const CollectingReporter& reporter) {
  const auto commit = reporter.ms("BM_WorkspaceCommit/real_time");
  const auto hand = reporter.ms("BM_HandCommit/real_time");
  if (commit && hand) {
    const auto syncs = syncs_per_operation("commit", 0, kCountedCommits);
    const auto hand_syncs = syncs_per_operation("hand_commit", 0, kCountedCommits);
    std::printf(
        "workspace commit, one write: %.3f ms, baseline (same SQLite work by hand, one persistent connection) %.3f ms, ratio %.2f, "
        "fsyncs per commit %s (baseline %s)\n",
        *commit, *hand, *commit / *hand, syncs_text(syncs).c_str(), syncs_text(hand_syncs).c_str());
  }
  for (int records : kReadSizes) {
    const auto read = reporter.ms("BM_WorkspaceRead/" + std::to_string(records) + "/real_time");
    const auto bare = reporter.ms("BM_BareSelect/" + std::to_string(records) + "/real_time");
    if (!read || !bare) continue;
    const auto syncs = syncs_per_operation("read", records, kCountedReads);
    const auto bare_syncs = syncs_per_operation("bare_select", records, kCountedReads);
    std::printf(
        "workspace read, whole bucket of %d records of ~1 KB: %.2f ms, baseline (bare SELECT) %.2f ms, "
        "ratio %.2f, fsyncs per read %s (baseline %s)\n",
        records, *read, *bare, *read / *bare, syncs_text(syncs).c_str(), syncs_text(bare_syncs).c_str());
  }
}

}  // namespace
}  // namespace halvane

int main(int argc, char** argv) {
  using namespace halvane;
  // The counting child: --count-syncs <case> <records> <operations> <root>.
  if (argc == 6 && std::strcmp(argv[1], "--count-syncs") == 0) {
    auto which = case_named(argv[2]);
    if (!which) {
      std::fprintf(stderr, "workspace_bench: %s\n", which.error().c_str());
      return 2;
    }
    BenchRoot root{fs::path(argv[5])};
    g_root = &root;
    return run_counted(*which, std::atoi(argv[3]), std::atoi(argv[4]));
  }
  BenchRoot root;
  g_root = &root;
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
