#pragma once
// The workspace database (`WorkspaceFlatDatabase`): JSON values under string
// keys in a fixed set of buckets (kBuckets in workspace_database.cpp), and one
// counter for the whole file that every successful commit raises by exactly
// one. A commit names the counter it read; a stale one is refused with
// "workspace_conflict", which the interface answers by computing its change
// again from a fresh read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/outcome.h"
#include "sqlite/connection.h"
#include "sqlite/workspace_write.h"

namespace halvane::sqlite {

// Success, or "unknown workspace bucket" for a name outside kBuckets.
Status workspace_bucket(const std::string& name);

// Refuses ids outside the "flat_v1_" namespace before anything is touched, then
// opens the database and puts the schema in place.
Outcome<Connection> workspace_connection(const std::filesystem::path& data_dir, const std::string& id);

class WorkspaceFlatDatabase {
 public:
  static Outcome<WorkspaceFlatDatabase> open(const std::filesystem::path& data_dir, const std::string& id);

  // {"buckets": {name: [{"key", "value"}...]}, "counter"}, read in one
  // transaction, as the compact JSON text the transport sends. `keys` absent:
  // whole buckets in key order; given: those keys in the order given, missing
  // ones left out.
  Outcome<std::string> read(const std::vector<std::string>& buckets,
                            const std::optional<std::vector<std::string>>& keys);
  // Applies every write or none, if the counter still is `expected_counter`;
  // answers the new counter.
  Outcome<std::int64_t> commit(std::int64_t expected_counter, const std::vector<WorkspaceWrite>& writes);

 private:
  explicit WorkspaceFlatDatabase(Connection connection) : connection_(std::move(connection)) {}
  Outcome<std::int64_t> counter();

  Connection connection_;
};

// desktop_workspace_read and desktop_workspace_commit: each opens its own
// connection and closes it before it answers. The read answers JSON text.
Outcome<std::string> workspace_read(const std::filesystem::path& data_dir, const std::string& id,
                                    const std::vector<std::string>& buckets,
                                    const std::optional<std::vector<std::string>>& keys);
// Answers {"counter": the new counter}.
Outcome<nlohmann::json> workspace_commit(const std::filesystem::path& data_dir, const std::string& id,
                                         std::int64_t expected_counter, const std::vector<WorkspaceWrite>& writes);

}  // namespace halvane::sqlite
