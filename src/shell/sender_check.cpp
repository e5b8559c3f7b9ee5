/*
 * Decides whether a command may run: it must come from the main view, that view must show the page
 * origin, and any Origin header sent must equal it.
 */
#include "shell/sender_check.h"

namespace halvane {

bool is_page_origin_uri(std::string_view uri) {
  if (uri.substr(0, kPageOrigin.size()) != kPageOrigin) return false;
  const std::string_view rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::optional<std::string> refuse_sender(const SenderFacts& facts) {
  if (!facts.from_main_view) return "command refused: the request does not come from the main window";
  if (!is_page_origin_uri(facts.view_uri) || (facts.origin && *facts.origin != kPageOrigin)) {
    return "command refused: the request does not come from the application's pages";
  }
  return std::nullopt;
}

}  // namespace halvane
