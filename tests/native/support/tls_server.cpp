/*
 * Runs an HTTPS server for tests on a thread of its own. The constructor starts that thread, which
 * builds a GLib main context and a libsoup server from the given certificate and key, listens on a
 * free IPv4 loopback port, publishes the origin through a promise and then runs its loop until the
 * destructor stops it. Every request goes to handle on the server's thread. handle logs the path
 * and builds the reply from the answer set for it. The test's thread sets those answers and reads
 * the log, so both sit in State behind one mutex. The destructor quits the loop through the
 * server's context, joins the thread and frees the loop and context.
 */
#include "support/tls_server.h"

#include <libsoup/soup.h>

#include <future>
#include <stdexcept>

namespace halvane::testing {

// The mutex guards answers and requests, which both threads touch. context and loop are written on
// the server's thread before the origin is published, and the destructor reads them only after the
// constructor has received that origin.
struct TlsServer::State {
  // Mutable so that the const requests() can lock it.
  mutable std::mutex mutex;
  std::map<std::string, ServedAnswer> answers;
  std::vector<std::string> requests;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
};

namespace {

// Runs on the server's thread for every path, because the handler is registered with no path. A
// path with no answer set gets 404 with an empty, completed body.
void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
  auto* state = static_cast<TlsServer::State*>(data);
  ServedAnswer answer{404, nullptr, "", false, false, 0};
  {
    // The answer is copied under the lock, so the reply is built without holding the mutex while
    // the test's thread may be setting answers.
    std::lock_guard lock(state->mutex);
    state->requests.emplace_back(path);
    if (auto it = state->answers.find(path); it != state->answers.end()) answer = it->second;
  }
  soup_server_message_set_status(message, answer.status, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  // Replace rather than append, so a redirect carries exactly one Location header.
  if (!answer.location.empty()) soup_message_headers_replace(headers, "Location", answer.location.c_str());
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  // A declared length wins over chunking. For example, "/huge" declares 2^50 bytes but sends one,
  // so a client that trusts the length waits for the rest.
  if (answer.declared > 0) {
    soup_message_headers_set_content_length(headers, static_cast<goffset>(answer.declared));
  } else if (answer.chunked || answer.stall) {
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  }
  if (answer.body) soup_message_body_append_bytes(body, answer.body.get());
  // A stalled answer never completes its body, so the client gets the bytes sent so far and then
  // waits on an open connection.
  if (!answer.stall) soup_message_body_complete(body);
}

}  // namespace

// g_bytes_new copies the text's bytes. The shared_ptr's deleter drops that reference once the last
// answer holding it is gone.
std::shared_ptr<GBytes> bytes_of(std::string text) {
  return std::shared_ptr<GBytes>(g_bytes_new(text.data(), text.size()), g_bytes_unref);
}

TlsServer::TlsServer(const std::string& certificate_file, const std::string& key_file)
    : state_(std::make_shared<State>()) {
  // The thread uses `started` only before this constructor returns, because origin.get() below
  // blocks until set_value. An empty string means the server failed to start.
  std::promise<std::string> started;
  auto origin = started.get_future();
  thread_ = std::thread([this, &started, certificate_file, key_file] {
    // Made the thread default so the server's sources attach to this context and not to the test
    // thread's.
    state_->context = g_main_context_new();
    g_main_context_push_thread_default(state_->context);
    state_->loop = g_main_loop_new(state_->context, FALSE);
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_files(certificate_file.c_str(), key_file.c_str(), &error);
    if (certificate == nullptr) {
      started.set_value("");
      return;
    }
    SoupServer* server = soup_server_new("tls-certificate", certificate, nullptr);
    g_object_unref(certificate);
    // state_.get() stays valid for the thread's whole life, because the destructor joins the
    // thread before state_ is released.
    soup_server_add_handler(server, nullptr, handle, state_.get(), nullptr);
    // Port 0 lets the system choose a free port, which is read back from the server's URIs below.
    if (!soup_server_listen_local(
            server, 0, static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY | SOUP_SERVER_LISTEN_HTTPS),
            &error)) {
      started.set_value("");
      return;
    }
    GSList* uris = soup_server_get_uris(server);
    const int port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    started.set_value("https://127.0.0.1:" + std::to_string(port));
    // Blocks here until the destructor's quit reaches this loop.
    g_main_loop_run(state_->loop);
    soup_server_disconnect(server);
    g_object_unref(server);
    g_main_context_pop_thread_default(state_->context);
  });
  // On an empty origin the thread has already returned, so the join is immediate before the
  // constructor throws.
  origin_ = origin.get();
  if (origin_.empty()) {
    thread_.join();
    throw std::runtime_error("the test TLS server could not start");
  }
}

TlsServer::~TlsServer() {
  // Through the server's own context: a quit before its loop runs would be lost.
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  // The join waits for the server to disconnect and the context to be popped; only after that are
  // the loop and context freed.
  thread_.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

void TlsServer::answer(const std::string& path, ServedAnswer answer) {
  std::lock_guard lock(state_->mutex);
  // Replaces any earlier answer for the path; it applies from the next request on.
  state_->answers[path] = std::move(answer);
}

std::vector<std::string> TlsServer::requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so the caller can inspect it while the server keeps logging.
  return state_->requests;
}

}  // namespace halvane::testing
