#pragma once
// The small file steps the export commands are built from, each answering the
// system's text when it fails.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "base/outcome.h"
#include "base/unique_fd.h"
#include "export/file_ops.h"

namespace halvane {

// Created write-only and exclusively (fails if any file of that name exists),
// with `mode` less the file-creation mask.
Outcome<UniqueFd> create_exclusive(FileOps& ops, const std::filesystem::path& path, mode_t mode);

// Every byte, whatever the size of each write the system accepts.
Status write_all(FileOps& ops, int fd, std::span<const std::uint8_t> bytes);

Status sync_file(FileOps& ops, int fd);

// Flushes the folder itself, so that names made or removed in it are durable.
Status sync_directory(FileOps& ops, const std::filesystem::path& folder);

// Reads `fd` from its current position to its end in blocks, handing each to
// `take`; a failed read, or a failure of `take`, ends it with that failure.
Status read_blocks(FileOps& ops, int fd, const std::function<Status(std::span<const std::uint8_t>)>& take);

// Reads the file back by its path, in blocks, and answers whether it holds
// exactly `expected`: the same length and every byte.
Outcome<bool> file_holds(FileOps& ops, const std::filesystem::path& path, std::span<const std::uint8_t> expected);

// Everything from `from`'s current position to its end, appended to `to`.
Status copy_contents(FileOps& ops, int from, int to);

// Creates the folder and its missing parents (0777 less the mask); an existing
// folder is fine.
Status create_directories(FileOps& ops, const std::filesystem::path& folder);

}  // namespace halvane
