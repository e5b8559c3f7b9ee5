/*
 * Turns a SchemeResponse into a WebKit URI-scheme response and finishes the request with it. The
 * body becomes a memory stream, the status gets a reason phrase, and the content type and extra
 * headers go into one Soup header set.
 */
#include "shell/scheme_response.h"

namespace halvane {

namespace {

// Any status not listed, 201 or 500 alike, gets the phrase "Internal Server Error".
const char* reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Internal Server Error";
  }
}

}  // namespace

void respond(WebKitURISchemeRequest* request, SchemeResponse response) {
  const gsize size = response.body.size();
  // -1 tells WebKit the stream's length is unknown.
  const gint64 length = response.length_known ? static_cast<gint64>(size) : -1;
  // The stream takes the body's own buffer: a large answer is not copied again.
  auto* body = new std::string(std::move(response.body));
  // size was read before the move. The free function deletes the string when the last GBytes
  // reference goes, so the stream keeps the buffer alive after bytes is unreffed below.
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), reason_for(response.status));
  if (!response.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!response.content_type.empty()) {
    soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
  }
  // replace, not append: an extra header named Content-Type overrides the one set above, and a
  // repeated name keeps its last value.
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
}

}  // namespace halvane
