#include "sqlite/sql_commands.h"

#include <cctype>
#include <string>
#include <string_view>

#include "sqlite/database_files.h"
#include "sqlite/sql_values.h"

namespace halvane::sqlite {

namespace {

constexpr const char* kReturnedResults = "Execute returned results - did you mean to call query?";

Outcome<Connection> open_database(const std::filesystem::path& data_dir, const std::string& id) {
  HALVANE_TRY(path, db_path(data_dir, id));
  HALVANE_TRY(connection, open(path));
  connection.confine_to_own_file();
  return connection;
}

Outcome<PreparedStatement> prepare_bound(const Connection& connection, const std::string& sql, JsonValues args) {
  std::vector<SqlValue> values = json_to_sql(args);
  HALVANE_TRY(prepared, prepare(connection, sql));
  if (!prepared.statement) return fail(kNoStatementText);
  HALVANE_CHECK(bind_all(prepared.statement.get(), values));
  return std::move(prepared.statement);
}

enum class StepResult { done, row };

// One step and a reset, as run_one takes it.
Outcome<StepResult> step_once(const Connection& connection, const PreparedStatement& statement) {
  int rc = sqlite3_step(statement.get());
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(connection.error());
  if (sqlite3_reset(statement.get()) != SQLITE_OK) return fail(connection.error());
  return rc == SQLITE_ROW ? StepResult::row : StepResult::done;
}

// The first keyword of a statement's text, upper-cased, past white space and
// comments.
std::string leading_keyword(std::string_view sql) {
  std::size_t at = 0;
  while (at < sql.size()) {
    const unsigned char c = static_cast<unsigned char>(sql[at]);
    if (std::isspace(c)) {
      ++at;
    } else if (sql.substr(at, 2) == "--") {
      const std::size_t end = sql.find('\n', at);
      at = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(at, 2) == "/*") {
      const std::size_t end = sql.find("*/", at + 2);
      at = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string keyword;
  for (; at < sql.size() && std::isalpha(static_cast<unsigned char>(sql[at])); ++at) {
    keyword += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[at])));
  }
  return keyword;
}

// A statement that changes rows and yields rows: INSERT, REPLACE, UPDATE or
// DELETE with RETURNING, also behind a WITH clause. Other statements that
// yield rows and are not read-only (PRAGMA journal_mode=..., wal_checkpoint)
// change no rows, and some of them cannot run inside a transaction.
bool changes_rows_and_yields_rows(sqlite3_stmt* statement) {
  if (sqlite3_column_count(statement) == 0 || sqlite3_stmt_readonly(statement)) return false;
  const std::string keyword = leading_keyword(sqlite3_sql(statement));
  return keyword == "INSERT" || keyword == "REPLACE" || keyword == "UPDATE" || keyword == "DELETE" || keyword == "WITH";
}

std::string nul_stop_text(std::size_t offset) {
  return "the SQL script stops at a NUL byte at offset " + std::to_string(offset) +
         ": the statements before it were run, none after it";
}

}  // namespace

Outcome<nlohmann::json> query(const Connection& connection, const std::string& sql, JsonValues args) {
  HALVANE_TRY(statement, prepare_bound(connection, sql, args));
  std::vector<std::string> names = column_names(statement.get());
  nlohmann::json rows = nlohmann::json::array();
  for (;;) {
    int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(connection.error());
    rows.push_back(row_object(statement.get(), names));
  }
  return rows;
}

Outcome<std::int64_t> run_one(const Connection& connection, const Statement& statement) {
  HALVANE_TRY(prepared, prepare_bound(connection, statement.sql, statement.args));
  HALVANE_TRY(result, step_once(connection, prepared));
  if (result == StepResult::row) return fail(kReturnedResults);
  return sqlite3_changes64(connection.get());
}

Outcome<nlohmann::json> all(const std::filesystem::path& data_dir, const std::string& id, const std::string& sql,
                            JsonValues args) {
  HALVANE_TRY(connection, open_database(data_dir, id));
  return query(connection, sql, args);
}

Outcome<nlohmann::json> first(const std::filesystem::path& data_dir, const std::string& id, const std::string& sql,
                              JsonValues args) {
  HALVANE_TRY(connection, open_database(data_dir, id));
  HALVANE_TRY(rows, query(connection, sql, args));
  if (rows.empty()) return nlohmann::json(nullptr);
  return std::move(rows.front());
}

Outcome<std::uint64_t> run(const std::filesystem::path& data_dir, const std::string& id, const std::string& sql,
                           JsonValues args) {
  HALVANE_TRY(connection, open_database(data_dir, id));
  HALVANE_TRY(prepared, prepare_bound(connection, sql, args));
  // A statement that changes data and can yield rows (INSERT ... RETURNING)
  // has made its change by the time its first row comes back; run answers a
  // failure for it, so it runs inside a savepoint that is undone in that case.
  // Every other statement runs as it stands, so transaction control, VACUUM,
  // a journal-mode pragma and the like keep working.
  const bool guarded = changes_rows_and_yields_rows(prepared.get()) && !connection.in_transaction();
  if (guarded) HALVANE_CHECK(connection.exec("SAVEPOINT halvane_run"));
  auto result = step_once(connection, prepared);
  std::int64_t changes = sqlite3_changes64(connection.get());
  prepared = PreparedStatement();
  if (guarded && connection.in_transaction()) {
    if (result && *result == StepResult::row) {
      // The savepoint opened the transaction, so this undoes exactly the statement.
      connection.rollback_if_open();
    } else {
      // Done, or failed: keep what SQLite itself keeps, as without the savepoint.
      auto released = connection.exec("RELEASE halvane_run");
      connection.rollback_if_open();
      if (!released && result) return released.failure();
    }
  }
  if (!result) return result.failure();
  if (*result == StepResult::row) return fail(kReturnedResults);
  return static_cast<std::uint64_t>(changes);
}

Status exec(const std::filesystem::path& data_dir, const std::string& id, const std::string& sql) {
  HALVANE_TRY(connection, open_database(data_dir, id));
  std::string_view rest = sql;
  while (!rest.empty()) {
    // The failure text quotes the script from the failing statement on.
    auto prepared = prepare(connection, rest);
    if (!prepared) return prepared.failure();
    if (prepared->statement) {
      int rc = sqlite3_step(prepared->statement.get());
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(connection.error());
    } else if (prepared->consumed == 0) {
      // SQLite reads a text only up to a NUL byte: what follows would be
      // dropped without a word.
      return fail(nul_stop_text(sql.size() - rest.size()));
    }
    rest.remove_prefix(prepared->consumed);
  }
  return done();
}

Status transaction(const std::filesystem::path& data_dir, const std::string& id,
                   const std::vector<Statement>& statements) {
  HALVANE_TRY(connection, open_database(data_dir, id));
  HALVANE_TRY(all_or_nothing, Transaction::begin(connection, Transaction::Mode::Deferred));
  for (const auto& statement : statements) HALVANE_CHECK(run_one(connection, statement));
  return all_or_nothing.commit();
}

}  // namespace halvane::sqlite
