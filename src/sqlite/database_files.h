#pragma once
// Where the local databases lie and how a connection to one is opened. Every
// storage command resolves its file here, opens its own connection and closes
// it before it answers; nothing is kept between calls.
//
//   <data dir>/sqlite/kest_<id>.db        the database
//   ...db-wal, ...db-shm, ...db-journal   SQLite's own companions
//   ...db.bak (and its own companions)    the backup copy

#include <filesystem>
#include <string>

#include "base/outcome.h"
#include "sqlite/connection.h"

namespace halvane::sqlite {

// "kest_" + id + ".db", or "missing database id", or "database id contains
// unsupported characters" (anything but ASCII letters, digits, '-' and '_').
Outcome<std::string> safe_name(const std::string& id);

// Makes sure <data dir>/sqlite exists, then checks the id, then answers the
// database file's path. The folder is made even when the id is refused.
Outcome<std::filesystem::path> db_path(const std::filesystem::path& data_dir, const std::string& id);

// The database path with `suffix` appended to its file name ("-wal", ".bak"...).
std::filesystem::path companion_path(const std::filesystem::path& database, const char* suffix);
inline std::filesystem::path backup_path(const std::filesystem::path& database) {
  return companion_path(database, ".bak");
}

// True when the path's metadata can be read.
bool file_exists(const std::filesystem::path& path);

// Success when no file remains at the path; a folder there is a failure.
Status remove_if_exists(const std::filesystem::path& path);

// A read-write connection: created if missing, busy time-out, write-ahead log,
// foreign keys enforced.
Outcome<Connection> open(const std::filesystem::path& database);

// The database path for a read-only command; creates nothing.
Outcome<std::filesystem::path> read_only_path(const std::filesystem::path& data_dir, const std::string& id);

// A read-only connection to an existing database, with the busy time-out and no
// pragmas; never creates a file or a folder.
Outcome<Connection> open_read_only(const std::filesystem::path& data_dir, const std::string& id);

// desktop_sqlite_delete: removes the database and every companion file, in a
// fixed order, stopping at the first removal that fails.
Status delete_database(const std::filesystem::path& data_dir, const std::string& id);

}  // namespace halvane::sqlite
