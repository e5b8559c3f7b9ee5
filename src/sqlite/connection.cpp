#include "sqlite/connection.h"

#include "sqlite/log_vfs.h"

namespace halvane::sqlite {

Connection::~Connection() {
  // close_v2 never leaves the handle open: a statement not yet finalized only
  // delays the release until it is.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    confinement_ = std::move(other.confinement_);
  }
  return *this;
}

namespace {

// ATTACH is allowed only while a statement runs and only for the empty
// name, SQLite's private temporary database: plain VACUUM rebuilds through
// it, and it is no file of the user's. VACUUM INTO attaches its target by
// name and is refused with every other ATTACH; DETACH never passes.
int refuse_other_files(void* data, int action, const char* file, const char*, const char*, const char*) {
  if (action == SQLITE_DETACH) return SQLITE_DENY;
  if (action != SQLITE_ATTACH) return SQLITE_OK;
  const bool preparing = *static_cast<const bool*>(data);
  return !preparing && file != nullptr && *file == '\0' ? SQLITE_OK : SQLITE_DENY;
}

}  // namespace

void Connection::confine_to_own_file() {
  confinement_ = std::make_unique<Confinement>();
  sqlite3_set_authorizer(db_, refuse_other_files, &confinement_->preparing);
  // One, for the temporary database of plain VACUUM: with none it fails.
  sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 1);
}

std::string Connection::error() const {
  // Only the confinement's authorizer refuses anything on our connections.
  if (confinement_ && sqlite3_errcode(db_) == SQLITE_AUTH) return kOtherFilesRefused;
  const char* message = sqlite3_errmsg(db_);
  return message != nullptr ? message : "unknown SQLite error";
}

Status Connection::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(error());
  return done();
}

void Connection::rollback_if_open() {
  if (db_ != nullptr && in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Outcome<Transaction> Transaction::begin(Connection& connection, Mode mode) {
  HALVANE_CHECK(connection.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(connection);
}

Transaction::~Transaction() {
  if (connection_ != nullptr && !committed_) connection_->rollback_if_open();
}

Status Transaction::commit() {
  HALVANE_CHECK(connection_->exec("COMMIT"));
  committed_ = true;
  return done();
}

Outcome<Connection> open_connection(const std::filesystem::path& path, int flags) {
  install_log_vfs();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection connection(raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return fail(sqlite3_errstr(rc));
    std::string text = connection.error();
    if ((rc & 0xff) == SQLITE_CANTOPEN) text += ": " + path.string();
    return fail(std::move(text));
  }
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) return fail(connection.error());
  return connection;
}

PreparedStatement& PreparedStatement::operator=(PreparedStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Outcome<Prepared> prepare(const Connection& connection, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (connection.confinement_) connection.confinement_->preparing = true;
  int rc = sqlite3_prepare_v2(connection.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (connection.confinement_) connection.confinement_->preparing = false;
  PreparedStatement statement(raw);
  if (rc != SQLITE_OK) {
    std::string text = connection.error();
    int offset = sqlite3_error_offset(connection.get());
    if ((rc & 0xff) == SQLITE_ERROR && offset >= 0) {
      text += " in " + std::string(sql) + " at offset " + std::to_string(offset);
    }
    return fail(std::move(text));
  }
  std::size_t consumed = tail != nullptr ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
  return Prepared{std::move(statement), consumed};
}

Outcome<PreparedStatement> prepare_fixed(const Connection& connection, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(connection.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  PreparedStatement statement(raw);
  if (rc != SQLITE_OK) return fail(connection.error());
  if (!statement) return fail(kNoStatementText);
  return statement;
}

}  // namespace halvane::sqlite
