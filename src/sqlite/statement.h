#pragma once
// `Statement`: one element of desktop_sqlite_transaction's `statements`, and
// its decoder from either JSON form ({sql, args} or [sql, args]).

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/outcome.h"

namespace halvane::sqlite {

struct Statement {
  std::string sql;                   // only its first statement is run
  std::vector<nlohmann::json> args;  // bound by position; absent means none
};

// The whole `statements` value, or the detail text of the first element that
// cannot be taken (the router wraps it into its argument error).
Outcome<std::vector<Statement>> decode_statements(const nlohmann::json& value);

}  // namespace halvane::sqlite
