/*
 * Converts between JSON and SQLite values both ways. json_to_sql maps each argument to one of four
 * bindable kinds, and bind_all checks their count against the statement's placeholders and binds
 * them in order. column_names and row_object turn the current row into a JSON object through
 * column_to_json, so the statement must already have stepped to a row.
 */
#include "sqlite/sql_values.h"

#include <cmath>
#include <limits>

#include "base/compact_json.h"
#include "base/utf8.h"

namespace halvane::sqlite {

SqlValue json_to_sql(const nlohmann::json& value) {
  using value_t = nlohmann::json::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded: return nullptr;
    // SQLite has no boolean class, so true and false bind as 1 and 0.
    case value_t::boolean: return std::int64_t{value.get<bool>() ? 1 : 0};
    case value_t::number_integer: return value.get<std::int64_t>();
    case value_t::number_unsigned: {
      auto unsigned_value = value.get<std::uint64_t>();
      // 9223372036854775807 fits and stays exact; 9223372036854775808 exceeds the maximum and
      // binds as the double 9.223372036854776e18.
      if (unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(unsigned_value);
      }
      return static_cast<double>(unsigned_value);
    }
    case value_t::number_float: return value.get<double>();
    case value_t::string: return value.get<std::string>();
    case value_t::array:
    case value_t::object:
    case value_t::binary: return compact_json(value);
  }
  return nullptr;
}

std::vector<SqlValue> json_to_sql(JsonValues values) {
  std::vector<SqlValue> out;
  out.reserve(values.size());
  for (const auto& value : values) out.push_back(json_to_sql(value));
  return out;
}

Status bind_all(sqlite3_stmt* statement, const std::vector<SqlValue>& values) {
  int needed = sqlite3_bind_parameter_count(statement);
  // A mismatch fails before any binding, e.g. 2 values for "?, ?, ?" answers "Got 2, needed 3".
  if (values.size() != static_cast<std::size_t>(needed)) {
    return fail("Wrong number of parameters passed to query. Got " + std::to_string(values.size()) + ", needed " +
                std::to_string(needed));
  }
  for (int i = 0; i < needed; ++i) {
    const SqlValue& value = values[static_cast<std::size_t>(i)];
    // SQLite numbers parameters from 1, so values[0] binds to index 1.
    int index = i + 1;
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(value)) {
      rc = sqlite3_bind_null(statement, index);
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(statement, index, *integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(statement, index, *real);
    } else {
      // With its length, so that NUL characters inside the string are kept.
      const auto& text = std::get<std::string>(value);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes before the call returns.
      rc = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return fail(sqlite3_errmsg(sqlite3_db_handle(statement)));
  }
  return done();
}

std::string column_text(sqlite3_stmt* statement, int column) {
  // The pointer is fetched before the byte count so the count describes that text; using the count
  // keeps embedded NULs.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  int size = sqlite3_column_bytes(statement, column);
  return text != nullptr ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

nlohmann::json column_to_json(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(statement, column);
    case SQLITE_FLOAT: {
      double real = sqlite3_column_double(statement, column);
      // JSON has no NaN or infinity, so such reals come back as null.
      if (!std::isfinite(real)) return nullptr;
      return real;
    }
    // Stored text is passed through lossy_utf8 instead of failing the row.
    case SQLITE_TEXT: return lossy_utf8(column_text(statement, column));
    case SQLITE_BLOB: {
      const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
      int size = sqlite3_column_bytes(statement, column);
      nlohmann::json bytes = nlohmann::json::array();
      // Bytes 0x01 0xFF become [1, 255]; an empty blob has size 0 and gives [].
      for (int i = 0; i < size; ++i) bytes.push_back(static_cast<int>(data[i]));
      return bytes;
    }
    default: return nullptr;
  }
}

std::vector<std::string> column_names(sqlite3_stmt* statement) {
  int count = sqlite3_column_count(statement);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(statement, i);
    // A null name becomes "" so each column keeps its index in names.
    names.push_back(lossy_utf8(name != nullptr ? name : ""));
  }
  return names;
}

nlohmann::json row_object(sqlite3_stmt* statement, const std::vector<std::string>& names) {
  nlohmann::json row = nlohmann::json::object();
  // "SELECT 1 AS a, 2 AS a" yields {"a": 2}.
  for (std::size_t i = 0; i < names.size(); ++i) row[names[i]] = column_to_json(statement, static_cast<int>(i));
  return row;
}

}  // namespace halvane::sqlite
