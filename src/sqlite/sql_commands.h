#pragma once
// The generic SQL commands: the interface's own SQL against a local database
// of its choosing. Each call opens its own read-write connection and closes it
// before it answers.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/outcome.h"
#include "sqlite/connection.h"
#include "sqlite/statement.h"

namespace halvane::sqlite {

// Runs the first statement of `sql` with `args` to its end; every row object.
Outcome<nlohmann::json> query(const Connection& connection, const std::string& sql, JsonValues args);
// Runs the first statement of `statement.sql` once; the connection's change
// count, or a failure when it yields a row.
Outcome<std::int64_t> run_one(const Connection& connection, const Statement& statement);

Outcome<nlohmann::json> all(const std::filesystem::path& data_dir, const std::string& id, const std::string& sql,
                            JsonValues args);
// The first row object, or null.
Outcome<nlohmann::json> first(const std::filesystem::path& data_dir, const std::string& id, const std::string& sql,
                              JsonValues args);
// The number of changed rows. A statement that yields a row fails and leaves
// nothing changed.
Outcome<std::uint64_t> run(const std::filesystem::path& data_dir, const std::string& id, const std::string& sql,
                           JsonValues args);
// A script of statements without arguments, each committed by itself.
Status exec(const std::filesystem::path& data_dir, const std::string& id, const std::string& sql);
// All statements in one transaction, committed only when every one succeeds.
Status transaction(const std::filesystem::path& data_dir, const std::string& id,
                   const std::vector<Statement>& statements);

}  // namespace halvane::sqlite
