#include "sqlite/log_vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <sqlite3.h>

#include "base/unique_fd.h"

namespace halvane::sqlite {

namespace {

// SQLite opens a connection's log with the create flag, and its unix layer
// then syncs the log's folder at the connection's first sync, so that the
// log's name survives a power cut. Every command opens a connection of its
// own, so that was one more fsync for every commit, though the log had been
// there all along. Here a log that exists is opened without the create flag
// (so without that sync) once its folder has been synced for that very file
// (device and inode) in this process; the first time, the folder is synced
// here. A log this process creates (after a delete, say) is forgotten, so
// its folder is synced again the next time round.
sqlite3_vfs g_base;
sqlite3_vfs g_vfs;
std::mutex g_synced_lock;
std::set<std::pair<dev_t, ino_t>> g_synced;

bool sync_folder_of(const char* path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  struct stat info {};
  const bool log = (flags & SQLITE_OPEN_WAL) != 0 && (flags & SQLITE_OPEN_CREATE) != 0 && name != nullptr;
  if (log && ::stat(name, &info) == 0) {
    std::lock_guard<std::mutex> guard(g_synced_lock);
    const auto identity = std::make_pair(info.st_dev, info.st_ino);
    bool synced = g_synced.count(identity) != 0;
    if (!synced && sync_folder_of(name)) {
      g_synced.insert(identity);
      synced = true;
    }
    if (synced) flags &= ~SQLITE_OPEN_CREATE;
  }
  int rc = g_base.xOpen(&g_base, name, file, flags, out_flags);
  if (rc == SQLITE_CANTOPEN && log && (flags & SQLITE_OPEN_CREATE) == 0) {
    // Removed since it was looked at (another process's delete): made anew.
    flags |= SQLITE_OPEN_CREATE;
    rc = g_base.xOpen(&g_base, name, file, flags, out_flags);
  }
  if (rc == SQLITE_OK && log && (flags & SQLITE_OPEN_CREATE) != 0 && ::stat(name, &info) == 0) {
    std::lock_guard<std::mutex> guard(g_synced_lock);
    g_synced.erase(std::make_pair(info.st_dev, info.st_ino));
  }
  return rc;
}

}  // namespace

bool install_log_vfs() {
  static const bool installed = [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return false;
    g_base = *base;
    g_vfs = *base;
    g_vfs.pNext = nullptr;
    g_vfs.zName = "halvane-log";
    // The file objects are the base VFS's own; every other entry is the
    // base's, which takes the VFS only to reach its own data.
    g_vfs.xOpen = open_file;
    return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
  }();
  return installed;
}

}  // namespace halvane::sqlite
