/*
 * Serves the page scheme from serve_asset. A test hook may force a 404 first; a serving failure
 * answers 500 with its text; a success answers 200 with the asset's content type, its
 * Content-Security-Policy when it has one, and nosniff so the browser keeps to the declared type.
 * A missing path is treated as "/".
 */
#include "shell/page_scheme.h"

#include "shell/asset_server.h"
#include "shell/scheme_response.h"
#include "shell/sender_check.h"
#include "shell/shell.h"
#include "shell/test_page_hooks.h"

namespace halvane {

namespace {

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (test_page_missing(shell.args(), path != nullptr ? path : "/")) {
    respond(request, {404, "text/plain; charset=utf-8", {}, "not found"});
    return;
  }
  auto served = serve_asset(shell.config(), path != nullptr ? path : "/");
  if (!served) {
    respond(request, {500, "text/plain; charset=utf-8", {}, served.error()});
    return;
  }
  // The asset bytes are copied into the response body string.
  SchemeResponse response{200, served->content_type, {}, std::string(served->body.begin(), served->body.end())};
  if (served->content_security_policy) {
    response.headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
  }
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  respond(request, std::move(response));
}

}  // namespace

// The shell pointer is passed with no destroy notify, so the shell must outlive the context.
void install_page_scheme(WebKitWebContext* context, Shell& shell) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_page_request, &shell, nullptr);
}

}  // namespace halvane
