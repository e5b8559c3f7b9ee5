// Each handler takes its arguments in the order of its row (the first that
// cannot be taken answers), then calls the storage code with the data
// directory. Commands with no result answer JSON null.
#include "sqlite/command_rows.h"

#include "sqlite/backup_restore.h"
#include "sqlite/database_files.h"
#include "sqlite/read_only.h"
#include "sqlite/sql_commands.h"
#include "sqlite/workspace_database.h"

namespace halvane::sqlite {

namespace {

using nlohmann::json;

// The buckets list must be present, while keys may be absent; the storage call already gives text,
// which goes to Answer::json_text as it is rather than through json.
CommandResult workspace_read(const Arguments& args, HostContext& host) {
  HALVANE_TRY(user_id, args.string("userId"));
  HALVANE_TRY(buckets, args.string_list("buckets"));
  HALVANE_TRY(keys, args.optional_string_list("keys"));
  HALVANE_TRY(text, sqlite::workspace_read(host.app.data_dir(), user_id, buckets, keys));
  return Answer::json_text(std::move(text));
}

CommandResult workspace_commit(const Arguments& args, HostContext& host) {
  HALVANE_TRY(user_id, args.string("userId"));
  HALVANE_TRY(expected_counter, args.i64("expectedCounter"));
  HALVANE_TRY(writes, args.decoded("writes", decode_workspace_writes));
  // Unlike the commands wrapped in null_answer, the commit's own result is returned as the whole
  // answer.
  return sqlite::workspace_commit(host.app.data_dir(), user_id, expected_counter, writes);
}

// all, first, run and read_existing share their arguments.
struct SqlQuery {
  std::string user_id;
  std::string sql;
  // Filled from the argument named "args", not "params".
  JsonValues params;
};

// Reads userId, sql and args in that order, so a request missing both sql and args answers about
// sql alone.
Outcome<SqlQuery> take_query(const Arguments& args) {
  HALVANE_TRY(user_id, args.string("userId"));
  HALVANE_TRY(sql, args.string("sql"));
  HALVANE_TRY(params, args.json_list("args"));
  return SqlQuery{std::move(user_id), std::move(sql), std::move(params)};
}

CommandResult sqlite_all(const Arguments& args, HostContext& host) {
  HALVANE_TRY(query, take_query(args));
  return sqlite::all(host.app.data_dir(), query.user_id, query.sql, query.params);
}

CommandResult sqlite_first(const Arguments& args, HostContext& host) {
  HALVANE_TRY(query, take_query(args));
  return sqlite::first(host.app.data_dir(), query.user_id, query.sql, query.params);
}

CommandResult sqlite_run(const Arguments& args, HostContext& host) {
  HALVANE_TRY(query, take_query(args));
  // The value run gives back is wrapped by json and is the command's whole answer.
  HALVANE_TRY(changed, sqlite::run(host.app.data_dir(), query.user_id, query.sql, query.params));
  return json(changed);
}

// Only userId and sql are read: no "args" list is taken, so this SQL runs with no bound
// parameters.
CommandResult sqlite_exec(const Arguments& args, HostContext& host) {
  HALVANE_TRY(user_id, args.string("userId"));
  HALVANE_TRY(sql, args.string("sql"));
  return null_answer(sqlite::exec(host.app.data_dir(), user_id, sql));
}

CommandResult sqlite_transaction(const Arguments& args, HostContext& host) {
  HALVANE_TRY(user_id, args.string("userId"));
  // The statements are decoded before any storage call, so a malformed entry answers without the
  // database being opened.
  HALVANE_TRY(statements, args.decoded("statements", decode_statements));
  return null_answer(sqlite::transaction(host.app.data_dir(), user_id, statements));
}

// Backup and restore read only userId; the files they touch follow from the data directory and
// that id.
CommandResult sqlite_backup(const Arguments& args, HostContext& host) {
  HALVANE_TRY(user_id, args.string("userId"));
  return null_answer(sqlite::backup(host.app.data_dir(), user_id));
}

CommandResult sqlite_restore(const Arguments& args, HostContext& host) {
  HALVANE_TRY(user_id, args.string("userId"));
  return null_answer(sqlite::restore(host.app.data_dir(), user_id));
}

CommandResult sqlite_delete(const Arguments& args, HostContext& host) {
  HALVANE_TRY(user_id, args.string("userId"));
  return null_answer(sqlite::delete_database(host.app.data_dir(), user_id));
}

CommandResult sqlite_vault_state(const Arguments& args, HostContext& host) {
  HALVANE_TRY(user_id, args.string("userId"));
  HALVANE_TRY(state, sqlite::vault_state(host.app.data_dir(), user_id));
  // A vault state that is absent answers JSON null rather than a failure.
  return state ? json(*state) : json(nullptr);
}

CommandResult sqlite_read_existing(const Arguments& args, HostContext& host) {
  HALVANE_TRY(query, take_query(args));
  return sqlite::read_existing(host.app.data_dir(), query.user_id, query.sql, query.params);
}

// clang-format off
constexpr CommandEntry kRows[] = {
    {"desktop_workspace_read", workspace_read},
    {"desktop_workspace_commit", workspace_commit},
    {"desktop_sqlite_all", sqlite_all},
    {"desktop_sqlite_first", sqlite_first},
    {"desktop_sqlite_run", sqlite_run},
    {"desktop_sqlite_exec", sqlite_exec},
    {"desktop_sqlite_transaction", sqlite_transaction},
    {"desktop_sqlite_backup", sqlite_backup},
    {"desktop_sqlite_restore", sqlite_restore},
    {"desktop_sqlite_delete", sqlite_delete},
    {"desktop_sqlite_vault_state", sqlite_vault_state},
    {"desktop_sqlite_read_existing", sqlite_read_existing},
};
// clang-format on

}  // namespace

// kRows is a namespace-scope constexpr array, so it lives for the whole program and the rows
// handed out never outlive it.
CommandRows command_rows() { return kRows; }

}  // namespace halvane::sqlite
