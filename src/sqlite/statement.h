#pragma once
// `Statement`: one element of desktop_sqlite_transaction's `statements`, and
// its decoder from either JSON form ({sql, args} or [sql, args]).

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/outcome.h"
#include "commands/arguments.h"

namespace halvane::sqlite {

struct Statement {
  std::string sql;  // only its first statement is run
  JsonValues args;  // bound by position; absent means none
};

// The whole `statements` value, or the detail text of the first element that
// cannot be taken (the router wraps it into its argument error). The
// statements' arguments are read where they stand in `value`, which must
// outlive them.
Outcome<std::vector<Statement>> decode_statements(const nlohmann::json& value);

}  // namespace halvane::sqlite
