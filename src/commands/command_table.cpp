// The 24 native commands. Each handler takes its arguments in the order of its
// row (the first that cannot be taken answers), then calls the module that does
// the work. Commands with no result answer JSON null.
#include "commands/router.h"
#include "export/export_commands.h"
#include "config/app_config.h"
#include "credentials/credential_store.h"
#include "sqlite/backup_restore.h"
#include "sqlite/database_files.h"
#include "sqlite/read_only.h"
#include "sqlite/sql_commands.h"
#include "sqlite/workspace_database.h"

namespace halvane {

namespace {

using nlohmann::json;

// Commands without a result answer null.
CommandResult answer(const Status& status) {
  // A failing status passes its text on unchanged; only success becomes JSON null.
  if (!status) return status.failure();
  return json(nullptr);
}

// Reads userId, buckets and the optional keys in that order, so a missing userId is reported
// before a bad buckets list.
CommandResult workspace_read(const Arguments& args, HostContext& host) {
  HALVANE_TRY(user_id, args.string("userId"));
  HALVANE_TRY(buckets, args.string_list("buckets"));
  HALVANE_TRY(keys, args.optional_string_list("keys"));
  // An absent or null keys argument reaches the workspace read as nullopt.
  HALVANE_TRY(text, sqlite::workspace_read(host.app.data_dir(), user_id, buckets, keys));
  // The text goes out as written, without being parsed into a value first.
  return Answer::json_text(std::move(text));
}

// expectedCounter must be an integer within the signed 64-bit range; a fractional or string value
// fails before writes is read.
CommandResult workspace_commit(const Arguments& args, HostContext& host) {
  HALVANE_TRY(user_id, args.string("userId"));
  HALVANE_TRY(expected_counter, args.i64("expectedCounter"));
  // decoded hands the present writes value to the decoder and prefixes its detail text with the
  // router's invalid-args form.
  HALVANE_TRY(writes, args.decoded("writes", sqlite::decode_workspace_writes));
  return sqlite::workspace_commit(host.app.data_dir(), user_id, expected_counter, writes);
}

// all, first, run and read_existing share their arguments.
struct SqlQuery {
  std::string user_id;
  std::string sql;
  std::vector<json> params;
};

// Reads userId, sql and args in that order; args must be a JSON array, and any element type is
// accepted here.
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
  // The value sqlite::run answers is wrapped as a JSON value rather than returned directly.
  HALVANE_TRY(changed, sqlite::run(host.app.data_dir(), query.user_id, query.sql, query.params));
  return json(changed);
}

// Unlike the query commands, exec takes no args list, only userId and sql.
CommandResult sqlite_exec(const Arguments& args, HostContext& host) {
  HALVANE_TRY(user_id, args.string("userId"));
  HALVANE_TRY(sql, args.string("sql"));
  return answer(sqlite::exec(host.app.data_dir(), user_id, sql));
}

CommandResult sqlite_transaction(const Arguments& args, HostContext& host) {
  HALVANE_TRY(user_id, args.string("userId"));
  // statements goes through sqlite::decode_statements, whose detail text gets the invalid-args
  // prefix.
  HALVANE_TRY(statements, args.decoded("statements", sqlite::decode_statements));
  return answer(sqlite::transaction(host.app.data_dir(), user_id, statements));
}

// Backup, restore and delete read only userId; everything else comes from the data folder.
CommandResult sqlite_backup(const Arguments& args, HostContext& host) {
  HALVANE_TRY(user_id, args.string("userId"));
  return answer(sqlite::backup(host.app.data_dir(), user_id));
}

CommandResult sqlite_restore(const Arguments& args, HostContext& host) {
  HALVANE_TRY(user_id, args.string("userId"));
  return answer(sqlite::restore(host.app.data_dir(), user_id));
}

CommandResult sqlite_delete(const Arguments& args, HostContext& host) {
  HALVANE_TRY(user_id, args.string("userId"));
  return answer(sqlite::delete_database(host.app.data_dir(), user_id));
}

CommandResult sqlite_vault_state(const Arguments& args, HostContext& host) {
  HALVANE_TRY(user_id, args.string("userId"));
  HALVANE_TRY(state, sqlite::vault_state(host.app.data_dir(), user_id));
  // An empty state answers JSON null; otherwise the state is converted to JSON.
  return state ? json(*state) : json(nullptr);
}

CommandResult sqlite_read_existing(const Arguments& args, HostContext& host) {
  HALVANE_TRY(query, take_query(args));
  return sqlite::read_existing(host.app.data_dir(), query.user_id, query.sql, query.params);
}

// Built on each call from the configured identifier and the data folder, so the service name
// follows the configuration.
credentials::CredentialPlace credential_place(HostContext& host) {
  return {credentials::service_name_for(host.app.config().identifier), host.app.data_dir()};
}

// Reads no arguments, so any payload, even a byte body, is accepted.
CommandResult credentials_load(const Arguments&, HostContext& host) {
  HALVANE_TRY(map, credentials::credentials_load(credential_place(host)));
  // Starting from an empty object makes an empty store answer {} rather than null; a repeated key
  // keeps the last value.
  json object = json::object();
  for (auto& [key, value] : map) object[key] = std::move(value);
  return object;
}

// key is read before value, so a request missing both reports key.
CommandResult credential_set(const Arguments& args, HostContext& host) {
  HALVANE_TRY(key, args.string("key"));
  HALVANE_TRY(value, args.string("value"));
  return answer(credentials::credential_set(credential_place(host), key, value));
}

CommandResult credential_delete(const Arguments& args, HostContext& host) {
  HALVANE_TRY(key, args.string("key"));
  return answer(credentials::credential_delete(credential_place(host), key));
}

// Copy and append pass the whole request on, so the export module reads its body and headers
// itself and no argument failure arises here.
CommandResult export_recovery_copy(const Arguments& args, HostContext& host) {
  return exports::recovery_copy(host, args.request());
}

// Only the filename is read here; the host gives the module the data folder and managed state.
CommandResult export_recovery_begin(const Arguments& args, HostContext& host) {
  HALVANE_TRY(filename, args.string("filename"));
  return exports::recovery_begin(host, filename);
}

CommandResult export_recovery_append(const Arguments& args, HostContext& host) {
  return exports::recovery_append(host, args.request());
}

// The token is checked before the hash, so a request lacking both reports token.
CommandResult export_recovery_finish(const Arguments& args, HostContext& host) {
  HALVANE_TRY(token, args.string("token"));
  HALVANE_TRY(hash, args.string("hash"));
  return exports::recovery_finish(host, token, hash);
}

CommandResult export_recovery_abort(const Arguments& args, HostContext& host) {
  HALVANE_TRY(token, args.string("token"));
  return exports::recovery_abort(host, token);
}

// Save gets the request alone, with no host context.
CommandResult export_save(const Arguments& args, HostContext&) { return exports::save(args.request()); }

// source is read before destination; the host is passed on with them.
CommandResult export_copy_recovery(const Arguments& args, HostContext& host) {
  HALVANE_TRY(source, args.string("source"));
  HALVANE_TRY(destination, args.string("destination"));
  return exports::copy_recovery(host, source, destination);
}

CommandResult export_reveal_copy(const Arguments& args, HostContext& host) {
  HALVANE_TRY(path, args.string("path"));
  return exports::reveal_copy(host, path);
}

CommandResult set_app_icon(const Arguments& args, HostContext&) {
  HALVANE_TRY(id, args.string("id"));
  return not_available();
}

// Each row pairs a command name with its handler; command_table exposes the rows in this order.
constexpr CommandEntry kCommands[] = {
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
    {"credentials_load", credentials_load},
    {"credential_set", credential_set},
    {"credential_delete", credential_delete},
    {"export_recovery_copy", export_recovery_copy},
    {"export_recovery_begin", export_recovery_begin},
    {"export_recovery_append", export_recovery_append},
    {"export_recovery_finish", export_recovery_finish},
    {"export_recovery_abort", export_recovery_abort},
    {"export_save", export_save},
    {"export_copy_recovery", export_copy_recovery},
    {"export_reveal_copy", export_reveal_copy},
    {"set_app_icon", set_app_icon},
};

}  // namespace

// The array has static storage, so the returned span stays valid for the whole run.
std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace halvane
