#pragma once
// Reads of a database that exists already, on read-only connections that never
// create a file or a folder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/outcome.h"
#include "commands/arguments.h"

namespace halvane::sqlite {

// The text under the key "vault_client_v2" of a table `meta`, or nullopt when
// there is no file, no such table or no such row.
Outcome<std::optional<std::string>> vault_state(const std::filesystem::path& data_dir, const std::string& id);

// The rows of one statement that SQLite counts as read-only; anything else is
// refused with "Recovery storage is read only".
Outcome<nlohmann::json> read_existing(const std::filesystem::path& data_dir, const std::string& id,
                                      const std::string& sql, JsonValues args);

}  // namespace halvane::sqlite
