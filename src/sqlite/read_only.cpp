/*
 * Reads databases that already exist without creating anything. vault_state resolves the path
 * without making folders, answers nullopt when the file, the meta table or the row is absent, and
 * insists the value is valid UTF-8 TEXT. read_existing prepares the statement once only to ask
 * SQLite whether it is read-only, then lets query prepare and bind it again.
 */
#include "sqlite/read_only.h"

#include "base/utf8.h"
#include "sqlite/connection.h"
#include "sqlite/database_files.h"
#include "sqlite/sql_commands.h"
#include "sqlite/sql_values.h"

namespace halvane::sqlite {

namespace {

// Only non-TEXT classes reach this from vault_state; any unlisted code reads "Text".
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_BLOB: return "Blob";
    case SQLITE_NULL: return "Null";
    default: return "Text";
  }
}

}  // namespace

Outcome<std::optional<std::string>> vault_state(const std::filesystem::path& data_dir, const std::string& id) {
  using Answer = std::optional<std::string>;
  HALVANE_TRY(path, read_only_path(data_dir, id));
  // Checked first so a missing database answers nullopt rather than an open attempt.
  if (!file_exists(path)) return Answer{};
  HALVANE_TRY(connection, open_connection(path, kReadOnlyFlags));

  HALVANE_TRY(
      exists,
      prepare_fixed(connection, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta')"));
  if (sqlite3_step(exists.get()) != SQLITE_ROW) return fail(connection.error());
  // EXISTS gives 0 or 1; without a meta table the lookup below could not be prepared.
  if (sqlite3_column_int64(exists.get(), 0) == 0) return Answer{};

  HALVANE_TRY(lookup, prepare_fixed(connection, "SELECT value FROM meta WHERE key = 'vault_client_v2'"));
  int rc = sqlite3_step(lookup.get());
  if (rc == SQLITE_DONE) return Answer{};
  if (rc != SQLITE_ROW) return fail(connection.error());
  // An integer or blob under the key fails, e.g. "Invalid column type Integer at index: 0, name:
  // value".
  int type = sqlite3_column_type(lookup.get(), 0);
  if (type != SQLITE_TEXT) {
    const char* name = sqlite3_column_name(lookup.get(), 0);
    return fail(std::string("Invalid column type ") + storage_class_name(type) +
                " at index: 0, name: " + (name != nullptr ? name : ""));
  }
  std::string text = column_text(lookup.get(), 0);
  if (auto offset = invalid_utf8_offset(text); offset != std::string::npos) {
    return fail("the stored vault state is not valid UTF-8 text (invalid byte at offset " + std::to_string(offset) +
                ")");
  }
  return Answer{std::move(text)};
}

Outcome<nlohmann::json> read_existing(const std::filesystem::path& data_dir, const std::string& id,
                                      const std::string& sql, JsonValues args) {
  HALVANE_TRY(connection, open_read_only(data_dir, id));
  connection.confine_to_own_file();
  // query_only makes SQLite refuse writes on this connection, beside the readonly check below.
  HALVANE_CHECK(connection.exec("PRAGMA query_only=ON"));
  {
    // The scope closes this statement before query prepares its own; only the first statement of
    // sql is examined.
    HALVANE_TRY(prepared, prepare(connection, sql));
    if (!prepared.statement) return fail(kNoStatementText);
    if (!sqlite3_stmt_readonly(prepared.statement.get())) return fail("Recovery storage is read only");
  }
  return query(connection, sql, args);
}

}  // namespace halvane::sqlite
