#pragma once
// Answers a custom-scheme request with a status, headers and a body; every
// scheme answers through here so statuses and headers are set in one place.

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane {

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

void respond(WebKitURISchemeRequest* request, SchemeResponse response);

}  // namespace halvane
