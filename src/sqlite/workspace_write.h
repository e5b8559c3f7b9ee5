#pragma once
// `WorkspaceWrite`: one write of a workspace commit, and its decoder from either
// JSON form ({bucket, key, value, clear, delete} or [bucket, key, value,
// clear?, delete?]).

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/outcome.h"

namespace halvane::sqlite {

struct WorkspaceWrite {
  std::string bucket;              // checked when the write is applied
  std::optional<std::string> key;  // required unless `clear`
  const nlohmann::json* value{};   // in the request; nullptr when absent
  bool clear = false;              // remove every entry of the bucket
  bool remove = false;             // the JSON field `delete`
};

// The whole `writes` value, or the detail text of the first element that
// cannot be taken (the router wraps it into its argument error). The writes'
// values are read where they stand in `value`, which must outlive them.
Outcome<std::vector<WorkspaceWrite>> decode_workspace_writes(const nlohmann::json& value);

}  // namespace halvane::sqlite
