#pragma once
// The fixed conversions between JSON and SQLite values: how arguments are
// bound and how result columns come back.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "base/outcome.h"
#include "commands/arguments.h"

namespace halvane::sqlite {

// A value as it is bound; never a BLOB.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// Integers written without fraction or exponent bind exactly when they fit 64
// signed bits; every other number binds as the nearest double; arrays and
// objects bind as their compact JSON text.
SqlValue json_to_sql(const nlohmann::json& value);
std::vector<SqlValue> json_to_sql(JsonValues values);

// Binds the values to parameters 1..n. The count must equal the statement's
// parameter count; otherwise the "Wrong number of parameters" text.
Status bind_all(sqlite3_stmt* statement, const std::vector<SqlValue>& values);

// One column of the current row, by its storage class.
nlohmann::json column_to_json(sqlite3_stmt* statement, int column);

// The current row as an object keyed by column name; a later column of the
// same name replaces an earlier one.
nlohmann::json row_object(sqlite3_stmt* statement, const std::vector<std::string>& names);
std::vector<std::string> column_names(sqlite3_stmt* statement);

// The bytes of a TEXT column, NULs included.
std::string column_text(sqlite3_stmt* statement, int column);

}  // namespace halvane::sqlite
