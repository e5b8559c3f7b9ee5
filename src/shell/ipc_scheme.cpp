/*
 * Answers requests on the command scheme. The WebKit callback answers preflights at once, checks
 * the sender with refuse_sender, insists on POST, takes the command name from the path, and takes
 * the body from the request or from a byte-channel ticket. Test builds answer two bench commands
 * directly; every other request is parsed by request_payload and handed to Shell::dispatch, whose
 * callback answers later with the JSON result or the error text. Every answer carries the headers
 * of cors_headers, and a large success may go back as a ticket through answer_ok.
 */
#include "shell/ipc_scheme.h"

#include <cstdlib>

#include "commands/request_payload.h"
#include "config/build_settings.h"
#include "shell/asset_server.h"
#include "shell/byte_channel.h"
#include "shell/main_window.h"
#include "shell/scheme_response.h"
#include "shell/sender_check.h"
#include "shell/shell.h"
#include "shell/transport_bench.h"

namespace halvane {

namespace {

// Test builds: command names the transport answers itself, without dispatch.
constexpr std::string_view kBenchEcho = "__bench_echo";
constexpr std::string_view kBenchBytes = "__bench_bytes";

// Only the page origin is allowed, for POST and its OPTIONS preflight; browsers may cache a
// preflight for the 600 seconds of Max-Age, and Vary: Origin keeps caches from reusing an answer
// across origins.
std::vector<std::pair<std::string, std::string>> cors_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kPageOrigin)},
          {"Access-Control-Allow-Methods", "POST, OPTIONS"},
          {"Access-Control-Allow-Headers", "*"},
          {"Access-Control-Max-Age", "600"},
          {"Vary", "Origin"}};
}

// Every refusal and error goes through here with the CORS headers, so the page can read the error
// text instead of getting an opaque failure.
void answer_text(WebKitURISchemeRequest* request, int status, const std::string& text) {
  respond(request, {status, "text/plain; charset=utf-8", cors_headers(), text});
}

// Reads the body stream to its end in 64 KiB pieces. A read error (-1) stops the loop just like
// the end (0), so the bytes read up to then are kept. With no stream the body is empty.
Bytes read_body(WebKitURISchemeRequest* request) {
  Bytes body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  guint8 buffer[65536];
  for (;;) {
    const gssize got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (got <= 0) break;
    body.insert(body.end(), buffer, buffer + got);
  }
  g_object_unref(stream);
  return body;
}

// Copies every request header; with no headers the result is empty, so later lookups simply find
// nothing.
Headers read_headers(WebKitURISchemeRequest* request) {
  Headers headers;
  SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
  if (soup == nullptr) return headers;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) headers.add(name, value);
  return headers;
}

// A 200 answer: through the byte channel when the page can redeem a ticket
// and the answer is large, else on the scheme itself.
void answer_ok(WebKitURISchemeRequest* request, Shell& shell, bool takes_tickets, std::string content_type,
               std::string body) {
  MainWindow* window = shell.main_window();
  // A ticket is used only when the page sent the take-tickets header, a window exists and the body
  // is strictly larger than kChannelAnswerBytes; a body of exactly that size goes on the scheme.
  // If keep_answer fails, the code falls through to the plain answer.
  if (takes_tickets && window != nullptr && body.size() > kChannelAnswerBytes) {
    auto ticket = window->byte_channel().keep_answer(body);
    if (ticket) {
      respond(request, {200, std::string(kTicketType), cors_headers(), std::move(ticket).value()});
      return;
    }
    // The scheme carries it as before; slower, and the same bytes.
  }
  respond(request, {200, std::move(content_type), cors_headers(), std::move(body)});
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // A request without a method is treated as GET, which passes the sender check and then gets 405.
  const std::string method =
      webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "GET";
  // Preflights get 204 before any sender check, because the browser sends them without the page's
  // request headers.
  if (method == "OPTIONS") {
    respond(request, {204, "", cors_headers(), ""});
    return;
  }

  Headers headers = read_headers(request);
  MainWindow* window = shell.main_window();
  WebKitWebView* sender = webkit_uri_scheme_request_get_web_view(request);
  const char* view_uri = sender != nullptr ? webkit_web_view_get_uri(sender) : nullptr;
  // Records whether the request came from the main window's own view, that view's current URI (or
  // empty) and the Origin header. A refused sender gets 403 even for a non-POST method, because
  // this check runs first.
  SenderFacts facts{window != nullptr && sender == window->view(), view_uri != nullptr ? view_uri : "",
                    headers.get("Origin")};
  if (auto refused = refuse_sender(facts)) {
    answer_text(request, 403, *refused);
    return;
  }
  if (method != "POST") {
    answer_text(request, 405, "commands are sent with POST");
    return;
  }

  const char* path = webkit_uri_scheme_request_get_path(request);
  // With no path the name comes from "/" and ends up empty. The leading slash is dropped, so
  // "/foo" becomes "foo".
  std::string name = percent_decode_path(path != nullptr ? path : "/");
  if (!name.empty() && name.front() == '/') name.erase(0, 1);

  // Only the exact header value "1" turns tickets on.
  const bool takes_tickets = headers.get(kTakesTicketsHeader) == "1";
  const auto body_ticket = headers.get(kBodyTicketHeader);
  // The headers move into the command here, after the two lookups above; later lookups go through
  // command.headers.
  CommandRequest command{std::move(name), nlohmann::json(), std::move(headers)};
  Bytes body;
  if (body_ticket) {
    // A body the page put through the byte channel: it is this command's, once.
    auto taken = window->byte_channel().take_body(*body_ticket);
    // A failed take returns 400 before any payload parsing or dispatch.
    if (!taken) {
      answer_text(request, 400,
                  "the command's body is not available: its ticket is unknown or was used already; the command was "
                  "not run");
      return;
    }
    body = std::move(*taken);
  } else {
    body = read_body(request);
  }
  // Answers the body length as decimal text: a 3-byte body gets "3".
  if (build::kTestBuild && command.name == kBenchEcho) {
    // The transport alone, for the benchmarks: answers at once.
    respond(request, {200, "application/json", cors_headers(), std::to_string(body.size())});
    return;
  }
  if (build::kTestBuild && command.name == kBenchBytes) {
    // An answer of that many bytes, for the benchmarks: with its length known or as a stream.
    const auto size =
        static_cast<std::size_t>(std::strtoull(command.headers.get("x-bench-size").value_or("0").c_str(), nullptr, 10));
    // Asked for a ticket, it answers one whatever the size, so the bench
    // can time the channel below its threshold too.
    if (takes_tickets) {
      auto ticket = window->byte_channel().keep_answer(std::string_view(bench_answer_bytes(size)).substr(0, size));
      if (ticket)
        respond(request, {200, std::string(kTicketType), cors_headers(), std::move(ticket).value()});
      else
        answer_text(request, 400, ticket.error());
      return;
    }
    // Only "1" asks for a stream. The last field passed is !stream, so without the header the
    // answer goes out with its length known.
    const bool stream = command.headers.get("x-bench-stream").value_or("") == "1";
    respond(request, {200, "text/plain", cors_headers(), bench_answer_bytes(size).substr(0, size), !stream});
    return;
  }
  // Parses the body according to its Content-Type; a failure answers 400 with the parser's text,
  // and the command is never dispatched.
  auto payload = request_payload(command.headers.get("Content-Type"), std::move(body));
  if (!payload) {
    answer_text(request, 400, payload.error());
    return;
  }
  command.payload = std::move(payload).value();

  // The extra reference keeps the request alive after this callback returns. The shared_ptr gives
  // it back with g_object_unref once the last copy of the reply lambda is gone.
  g_object_ref(request);
  auto pending = std::shared_ptr<WebKitURISchemeRequest>(request, g_object_unref);
  // The lambda holds the Shell by reference, so the shell must outlive any pending dispatch.
  // Success goes through answer_ok and may become a ticket; failure is 400 with the error text.
  shell.dispatch(command, [pending, &shell, takes_tickets](CommandResult result) {
    if (result) {
      answer_ok(pending.get(), shell, takes_tickets, "application/json", std::move(result).value().text());
    } else {
      answer_text(pending.get(), 400, result.error());
    }
  });
}

}  // namespace

void install_ipc_scheme(WebKitWebContext* context, Shell& shell) {
  const std::string scheme(kIpcScheme);
  // The shell pointer is the callback's user data, with no destroy notify, so the shell must
  // outlive the context.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_ipc_request, &shell, nullptr);
}

}  // namespace halvane
