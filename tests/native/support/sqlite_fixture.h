#pragma once
// Shared by the storage suites: a fake application in a temporary folder, the
// router driven with JSON payload texts, and a plain SQLite handle for looking
// at (or tampering with) the files behind the commands' backs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "base/json_parse.h"
#include "commands/request_payload.h"
#include "commands/router.h"
#include "sqlite/command_rows.h"
#include "support/fake_app.h"

#include "support/files.h"

namespace halvane::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// An SQLite connection of the test's own, independent of the code under test.
class RawDb {
 public:
  explicit RawDb(const fs::path& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      std::string message = sqlite3_errmsg(db_);
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + path.string() + ": " + message);
    }
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  sqlite3* get() const { return db_; }

  // Runs SQL text; throws with SQLite's message when it fails.
  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(sql + ": " + text);
    }
  }

  // The first column of the first row as text (NULL as "NULL"), or nullopt.
  std::optional<std::string> text(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    std::optional<std::string> value;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      value = bytes != nullptr ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)))
                               : std::string("NULL");
    }
    sqlite3_finalize(statement);
    return value;
  }

  std::int64_t integer(const std::string& sql) { return std::stoll(text(sql).value_or("0")); }

 private:
  sqlite3* db_ = nullptr;
};

struct Answer {
  bool ok;
  json value;         // when ok
  std::string error;  // when not
  std::string text;   // when ok: the bytes the transport sends
};

inline std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << (answer.ok ? "ok " + answer.value.dump() : "error " + answer.error);
}

class SqliteTest : public ::testing::Test {
 protected:
  fs::path data_dir() const { return app_.data_dir(); }
  fs::path folder() const { return data_dir() / "sqlite"; }
  fs::path db(const std::string& id) const { return folder() / ("kest_" + id + ".db"); }
  fs::path companion(const std::string& id, const std::string& suffix) const {
    return folder() / ("kest_" + id + ".db" + suffix);
  }

  // Sends one command with a JSON payload text through the router.
  Answer call(const std::string& name, const std::string& payload) { return call(name, json::parse(payload)); }
  Answer call(const std::string& name, const json& payload) {
    HostContext host = app_.host();
    CommandRequest request{name, payload, {}};
    auto result = CommandTable{sqlite::command_rows()}.route(request, host);
    if (!result) throw std::runtime_error("command not found: " + name);
    if (!result->ok()) return {false, nullptr, result->error(), ""};
    // A read answers its stored values a few levels deeper than they were
    // written, beyond what the host itself reads: such an answer is text only.
    std::string text = result->value().text();
    auto value = parse_json(text);
    return {true, value ? std::move(value).value() : json(), "", std::move(text)};
  }

  // Sends one command with a body as the transport receives it: the text of a
  // JSON request, read by the transport's own reader.
  Answer call_body(const std::string& name, const std::string& body) {
    auto payload = request_payload("application/json", Bytes(body.begin(), body.end()));
    if (!payload) return {false, nullptr, payload.error(), ""};
    return call(name, std::get<json>(*payload));
  }

  // The answer of a command that must succeed.
  json ok(const std::string& name, const json& payload) {
    Answer answer = call(name, payload);
    EXPECT_TRUE(answer.ok) << name << " " << payload.dump() << ": " << answer.error;
    return answer.value;
  }
  json ok(const std::string& name, const char* payload) { return ok(name, json::parse(payload)); }
  // The error text of a command that must fail.
  std::string error(const std::string& name, const json& payload) {
    Answer answer = call(name, payload);
    EXPECT_FALSE(answer.ok) << name << " " << payload.dump() << " answered " << answer.value.dump();
    return answer.error;
  }
  std::string error(const std::string& name, const char* payload) { return error(name, json::parse(payload)); }

  static void write_file(const fs::path& path, const std::string& bytes) { testing::write_file(path, bytes); }
  static std::string read_file(const fs::path& path) { return testing::read_file(path); }

 private:
  FakeApp app_;
};

}  // namespace halvane::testing
