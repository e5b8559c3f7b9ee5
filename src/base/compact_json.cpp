/*
 * The two writers differ only on invalid UTF-8: the first replaces it with U+FFFD, while the
 * default dump throws, and that is returned as a failure.
 */
#include "base/compact_json.h"

namespace halvane {

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Outcome<std::string> strict_compact_json(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

}  // namespace halvane
