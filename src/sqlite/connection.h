#pragma once
// Owning handles for SQLite connections and prepared statements, and the error
// texts the storage commands answer. Every handle closes itself, so a command
// that fails half-way never leaves a connection or a statement behind.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <sqlite3.h>

#include "base/outcome.h"

namespace halvane::sqlite {

// READWRITE | CREATE | URI | NOMUTEX: each connection lives on the main thread
// for one command only, so SQLite's per-connection mutex buys nothing.
inline constexpr int kReadWriteFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kReadWriteFlags == 0x8046);
inline constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY;

// How long a statement waits for another connection's lock before it fails
// with "database is locked".
inline constexpr int kBusyTimeoutMs = 5'000;

struct Prepared;

// The answer when generic SQL reaches for a file other than its database.
inline constexpr const char* kOtherFilesRefused =
    "ATTACH, DETACH and VACUUM INTO are not allowed: generic SQL reaches only its own database file";

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection();
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), confinement_(std::move(other.confinement_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* get() const { return db_; }

  // For SQL the caller wrote: ATTACH, DETACH and VACUUM INTO (which attaches
  // its target) are refused, so the text reaches no file but this database,
  // whatever path it names. A refused statement answers kOtherFilesRefused.
  void confine_to_own_file();

  // The message SQLite holds for the connection after a failure.
  std::string error() const;
  // Runs SQL text without arguments; a failure answers the SQLite message.
  Status exec(const char* sql);
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  // Ends an open transaction after a failure; its own failure changes nothing
  // for the caller, who answers the first failure's text.
  void rollback_if_open();

 private:
  friend Outcome<Prepared> prepare(const Connection& connection, std::string_view sql);
  struct Confinement {
    bool preparing = false;  // set while a statement of the caller's is prepared
  };

  sqlite3* db_ = nullptr;
  std::unique_ptr<Confinement> confinement_;  // where the authorizer looks; stays put when moved
};

// An open transaction, rolled back when it goes unless it was committed: a
// command that fails half-way, by an error or an exception, leaves nothing of
// its writes behind. The connection must outlive it.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };

  // BEGIN DEFERRED, or BEGIN IMMEDIATE to take the write lock at once; a
  // failure answers SQLite's message.
  static Outcome<Transaction> begin(Connection& connection, Mode mode);

  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)), committed_(other.committed_) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // COMMIT. A commit that fails leaves the transaction to the destructor,
  // which rolls back what is still open.
  Status commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}

  Connection* connection_;
  bool committed_ = false;
};

// Opens `path` with `flags` and the busy time-out. A file SQLite cannot open is
// answered as its message, ": " and the path.
Outcome<Connection> open_connection(const std::filesystem::path& path, int flags);

class PreparedStatement {
 public:
  PreparedStatement() = default;
  explicit PreparedStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~PreparedStatement() { sqlite3_finalize(stmt_); }
  PreparedStatement(PreparedStatement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  PreparedStatement& operator=(PreparedStatement&& other) noexcept;
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  // False when the prepared text held only white space or comments.
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

struct Prepared {
  PreparedStatement statement;  // empty when the text holds no statement
  std::size_t consumed;         // bytes of the text up to the end of that statement
};

// Prepares the first statement of `sql`. A syntax-class failure with a known
// position answers "<message> in <sql> at offset <n>", any other the message.
Outcome<Prepared> prepare(const Connection& connection, std::string_view sql);

// Prepares SQL the program itself wrote; a failure answers the plain message.
Outcome<PreparedStatement> prepare_fixed(const Connection& connection, std::string_view sql);

// The answer when SQL text that must hold a statement holds none.
inline constexpr const char* kNoStatementText = "the SQL text holds no statement";

}  // namespace halvane::sqlite
