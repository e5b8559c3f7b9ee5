#pragma once
// The registry of open streamed recovery copies, by stream token. Registered
// with the shell before anything else and shared by the streamed-copy commands.

#include <map>
#include <mutex>
#include <string>

#include "export/pending_export.h"

namespace halvane {

struct ExportStreams {
  std::mutex mutex;
  std::map<std::string, PendingExport> streams;
};

}  // namespace halvane
