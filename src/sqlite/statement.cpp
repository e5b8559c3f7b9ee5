/*
 * Decodes the `statements` argument of a transaction command into Statement values. Each element
 * of a JSON array may be an object with `sql` and an optional `args`, or an array [sql, args?].
 * take_sql and take_args check one field's JSON type, and decode_object and decode_array apply
 * them to each form. decode_statements picks the form from each element's kind, keeps input order,
 * and stops at the first element that fails, returning that element's reader message.
 */
#include "sqlite/statement.h"

#include "commands/json_reader.h"

namespace halvane::sqlite {

namespace {

namespace reader = json_reader;

Outcome<std::string> take_sql(const nlohmann::json& value) {
  if (!value.is_string()) return fail(reader::invalid_type(value, "a string"));
  return value.get<std::string>();
}

Outcome<JsonValues> take_args(const nlohmann::json& value) {
  if (!value.is_array()) return fail(reader::invalid_type(value, "a sequence"));
  // Only an array is taken as arguments; null or an object is refused rather than read as no
  // arguments.
  return JsonValues(value.get_ref<const nlohmann::json::array_t&>());
}

Outcome<Statement> decode_object(const nlohmann::json& object) {
  auto sql = object.find("sql");
  if (sql == object.end()) return fail(reader::missing_field("sql"));
  HALVANE_TRY(text, take_sql(*sql));
  // `args` starts empty, so an object without `args` binds nothing.
  Statement statement{std::move(text), {}};
  if (auto args = object.find("args"); args != object.end()) {
    HALVANE_TRY(values, take_args(*args));
    statement.args = values;
  }
  return statement;
}

// Positions are taken in order, as a sequence is read: a missing required
// position is a length failure, a surplus one is noticed after the rest.
Outcome<Statement> decode_array(const nlohmann::json& array) {
  // An empty array fails as length 0 before any type is looked at, while ["SELECT 1"] alone is
  // accepted with no args.
  if (array.empty()) return fail(reader::invalid_length(0, "struct Statement with 2 elements"));
  HALVANE_TRY(text, take_sql(array[0]));
  Statement statement{std::move(text), {}};
  if (array.size() >= 2) {
    HALVANE_TRY(values, take_args(array[1]));
    statement.args = values;
  }
  // Checked after args, so ["x", 5, 1] reports the wrong type of 5 rather than the length 3.
  if (array.size() > 2) return fail(reader::invalid_length(array.size(), "fewer elements in array"));
  return statement;
}

}  // namespace

Outcome<std::vector<Statement>> decode_statements(const nlohmann::json& value) {
  if (!value.is_array()) return fail(reader::invalid_type(value, "a sequence"));
  std::vector<Statement> statements;
  statements.reserve(value.size());
  for (const auto& element : value) {
    Outcome<Statement> statement = element.is_object() ? decode_object(element)
                                   : element.is_array()
                                       ? decode_array(element)
                                       : Outcome<Statement>(fail(reader::invalid_type(element, "struct Statement")));
    if (!statement) return statement.failure();
    statements.push_back(std::move(statement).value());
  }
  return statements;
}

}  // namespace halvane::sqlite
