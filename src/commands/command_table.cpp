// The 24 native commands. Each handler takes its arguments in the order of its
// row (the first that cannot be taken answers), then calls the module that does
// the work. Commands with no result answer JSON null.
#include "commands/router.h"

namespace halvane {

namespace {

using nlohmann::json;

CommandResult workspace_read(const Arguments& args, HostContext&) {
  HALVANE_TRY(user_id, args.string("userId"));
  HALVANE_TRY(buckets, args.string_list("buckets"));
  HALVANE_TRY(keys, args.optional_string_list("keys"));
  return not_available();
}

CommandResult workspace_commit(const Arguments& args, HostContext&) {
  HALVANE_TRY(user_id, args.string("userId"));
  HALVANE_TRY(expected_counter, args.i64("expectedCounter"));
  HALVANE_TRY(writes, args.json_list("writes"));
  return not_available();
}

// all, first, run and read_existing share their arguments.
struct SqlQuery {
  std::string user_id;
  std::string sql;
  std::vector<json> params;
};

Outcome<SqlQuery> take_query(const Arguments& args) {
  HALVANE_TRY(user_id, args.string("userId"));
  HALVANE_TRY(sql, args.string("sql"));
  HALVANE_TRY(params, args.json_list("args"));
  return SqlQuery{std::move(user_id), std::move(sql), std::move(params)};
}

CommandResult sqlite_all(const Arguments& args, HostContext&) {
  HALVANE_TRY(query, take_query(args));
  return not_available();
}

CommandResult sqlite_first(const Arguments& args, HostContext&) {
  HALVANE_TRY(query, take_query(args));
  return not_available();
}

CommandResult sqlite_run(const Arguments& args, HostContext&) {
  HALVANE_TRY(query, take_query(args));
  return not_available();
}

CommandResult sqlite_exec(const Arguments& args, HostContext&) {
  HALVANE_TRY(user_id, args.string("userId"));
  HALVANE_TRY(sql, args.string("sql"));
  return not_available();
}

CommandResult sqlite_transaction(const Arguments& args, HostContext&) {
  HALVANE_TRY(user_id, args.string("userId"));
  HALVANE_TRY(statements, args.json_list("statements"));
  return not_available();
}

CommandResult sqlite_backup(const Arguments& args, HostContext&) {
  HALVANE_TRY(user_id, args.string("userId"));
  return not_available();
}

CommandResult sqlite_restore(const Arguments& args, HostContext&) {
  HALVANE_TRY(user_id, args.string("userId"));
  return not_available();
}

CommandResult sqlite_delete(const Arguments& args, HostContext&) {
  HALVANE_TRY(user_id, args.string("userId"));
  return not_available();
}

CommandResult sqlite_vault_state(const Arguments& args, HostContext&) {
  HALVANE_TRY(user_id, args.string("userId"));
  return not_available();
}

CommandResult sqlite_read_existing(const Arguments& args, HostContext&) {
  HALVANE_TRY(query, take_query(args));
  return not_available();
}

CommandResult credentials_load(const Arguments&, HostContext&) { return not_available(); }

CommandResult credential_set(const Arguments& args, HostContext&) {
  HALVANE_TRY(key, args.string("key"));
  HALVANE_TRY(value, args.string("value"));
  return not_available();
}

CommandResult credential_delete(const Arguments& args, HostContext&) {
  HALVANE_TRY(key, args.string("key"));
  return not_available();
}

CommandResult export_recovery_copy(const Arguments&, HostContext&) { return not_available(); }

CommandResult export_recovery_begin(const Arguments& args, HostContext&) {
  HALVANE_TRY(filename, args.string("filename"));
  return not_available();
}

CommandResult export_recovery_append(const Arguments&, HostContext&) { return not_available(); }

CommandResult export_recovery_finish(const Arguments& args, HostContext&) {
  HALVANE_TRY(token, args.string("token"));
  HALVANE_TRY(hash, args.string("hash"));
  return not_available();
}

CommandResult export_recovery_abort(const Arguments& args, HostContext&) {
  HALVANE_TRY(token, args.string("token"));
  return not_available();
}

CommandResult export_save(const Arguments&, HostContext&) { return not_available(); }

CommandResult export_copy_recovery(const Arguments& args, HostContext&) {
  HALVANE_TRY(source, args.string("source"));
  HALVANE_TRY(destination, args.string("destination"));
  return not_available();
}

CommandResult export_reveal_copy(const Arguments& args, HostContext&) {
  HALVANE_TRY(path, args.string("path"));
  return not_available();
}

CommandResult set_app_icon(const Arguments& args, HostContext&) {
  HALVANE_TRY(id, args.string("id"));
  return not_available();
}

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

std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace halvane
