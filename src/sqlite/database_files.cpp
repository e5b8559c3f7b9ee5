#include "sqlite/database_files.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.h"

namespace halvane::sqlite {

namespace {

constexpr const char* kFolder = "sqlite";

bool id_character(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

Outcome<std::string> safe_name(const std::string& id) {
  if (id.empty()) return fail("missing database id");
  // Any byte of a character outside ASCII is itself outside the set, so a
  // byte-wise check refuses exactly the ids a character-wise check refuses.
  for (unsigned char c : id) {
    if (!id_character(c)) return fail("database id contains unsupported characters");
  }
  return "kest_" + id + ".db";
}

Outcome<std::filesystem::path> db_path(const std::filesystem::path& data_dir, const std::string& id) {
  std::filesystem::path folder = data_dir / kFolder;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return os_failure(error.value());
  HALVANE_TRY(name, safe_name(id));
  return folder / name;
}

std::filesystem::path companion_path(const std::filesystem::path& database, const char* suffix) {
  std::filesystem::path result = database;
  result += suffix;
  return result;
}

bool file_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Status remove_if_exists(const std::filesystem::path& path) {
  // unlink, not std::filesystem::remove: an (empty) folder at a companion's
  // name is not ours to remove and must be reported.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return done();
  return last_os_failure();
}

Outcome<Connection> open(const std::filesystem::path& database) {
  HALVANE_TRY(connection, open_connection(database, kReadWriteFlags));
  HALVANE_CHECK(connection.exec("PRAGMA journal_mode=WAL"));
  HALVANE_CHECK(connection.exec("PRAGMA foreign_keys=ON"));
  return connection;
}

Outcome<std::filesystem::path> read_only_path(const std::filesystem::path& data_dir, const std::string& id) {
  HALVANE_TRY(name, safe_name(id));
  return data_dir / kFolder / name;
}

Outcome<Connection> open_read_only(const std::filesystem::path& data_dir, const std::string& id) {
  HALVANE_TRY(path, read_only_path(data_dir, id));
  return open_connection(path, kReadOnlyFlags);
}

Status delete_database(const std::filesystem::path& data_dir, const std::string& id) {
  HALVANE_TRY(database, db_path(data_dir, id));
  // The first removal that fails stops the rest, so the order is part of the
  // answer. The rollback journal and the backup's own companions can hold rows
  // of the database too, so they go as well, and so does a backup that a
  // crash left half-written.
  for (const char* suffix : {"", ".bak", "-wal", "-shm", "-journal", ".bak-wal", ".bak-shm", ".bak-journal",
                             ".bak-partial", ".bak-partial-journal", ".bak-partial-wal", ".bak-partial-shm"}) {
    HALVANE_CHECK(remove_if_exists(companion_path(database, suffix)));
  }
  return done();
}

}  // namespace halvane::sqlite
