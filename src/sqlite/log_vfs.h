#pragma once
// The default VFS with one change: a connection that opens a write-ahead log
// that already exists does not sync the log's folder at its first sync.

namespace halvane::sqlite {

// Makes that VFS the process's default, once; every later open uses it.
// Answers false when SQLite has no default VFS to build on.
bool install_log_vfs();

}  // namespace halvane::sqlite
