/*
 * Holds the paths chosen in the save dialog as a multiset under a mutex: the same path chosen
 * twice allows two writes, and each take removes a single copy.
 */
#include "export/chosen_paths.h"

#include <mutex>
#include <set>

namespace halvane {

namespace {

struct ChosenPaths {
  std::mutex mutex;
  // std::less<> lets find look up a string_view without building a string.
  std::multiset<std::string, std::less<>> paths;
};

ChosenPaths& chosen() {
  static ChosenPaths registry;
  return registry;
}

}  // namespace

void remember_chosen_save_path(std::string path) {
  auto& registry = chosen();
  std::lock_guard lock(registry.mutex);
  registry.paths.insert(std::move(path));
}

bool take_chosen_save_path(std::string_view path) {
  auto& registry = chosen();
  std::lock_guard lock(registry.mutex);
  auto found = registry.paths.find(path);
  if (found == registry.paths.end()) return false;
  registry.paths.erase(found);
  return true;
}

}  // namespace halvane
