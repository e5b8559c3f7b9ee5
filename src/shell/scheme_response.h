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
  // False hands the body to WebKit as a stream of unknown length (the
  // transport benchmark's comparison; every answer of ours has its length).
  bool length_known = true;
};

void respond(WebKitURISchemeRequest* request, SchemeResponse response);

}  // namespace halvane
