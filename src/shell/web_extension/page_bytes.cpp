// The web-process side of the byte channel: in the app's own main frame, and
// there only, the page gets window.__HALVANE_BYTES__ with
//   take(ticket)     → Promise<ArrayBuffer>  the bytes of an answer,
//   takeJson(ticket) → Promise<value>        an answer of JSON text, as a value,
//   put(bytes)       → Promise<ticket>       bytes a command then names as its body.
// The bytes travel in a memfd passed beside a user message to the host's view,
// so no copy goes through WebKit's IPC messages; once read, the page tells the
// host, which writes its next answer into the same memory. An ArrayBuffer over memory of
// our own is refused by this WebKit (its gigacage), so answers are read with
// pread() straight into a buffer the page's own engine allocated.

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "shell/byte_channel_protocol.h"

namespace {

namespace protocol = halvane::byte_channel;

// Runs once per new window object of the main frame: hands the native call to
// the page as a frozen object under a name nothing can replace. Allocation
// goes through the constructor captured here, before any page script ran.
constexpr const char* kDefineScript = R"JS(
(function (name, native) {
  'use strict';
  const Buffer = ArrayBuffer;
  const allocate = (size) => new Buffer(size);
  const call = (op, arg) => new Promise((resolve, reject) => native(op, arg, allocate, resolve, reject));
  const channel = Object.freeze({
    take: (ticket) => call('take', String(ticket)),
    takeJson: (ticket) => call('takeJson', String(ticket)),
    put: (bytes) => call('put', bytes),
  });
  Object.defineProperty(window, name, { value: channel, enumerable: false, configurable: false, writable: false });
})
)JS";

bool on_page_origin(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri), origin(protocol::kPageOrigin);
  if (!text.starts_with(origin)) return false;
  const std::string_view rest = text.substr(origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

// One call waiting for the host's reply.
struct Pending {
  WebKitWebPage* page = nullptr;
  std::string ticket;
  bool json = false;
  JSCValue* allocate = nullptr;
  JSCValue* resolve = nullptr;
  JSCValue* reject = nullptr;
  ~Pending() {
    g_clear_object(&allocate);
    g_clear_object(&resolve);
    g_clear_object(&reject);
  }
  void settle(JSCValue* with, JSCValue* value) {
    JSCValue* result = jsc_value_function_call(with, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    g_clear_object(&result);
  }
  void fail(const std::string& text) {
    JSCValue* error = jsc_value_new_string(jsc_value_get_context(reject), text.c_str());
    settle(reject, error);
    g_object_unref(error);
  }
};

std::string os_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

bool read_all(int fd, void* into, std::size_t size) {
  auto* at = static_cast<char*>(into);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, at + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const void* from, std::size_t size) {
  const auto* at = static_cast<const char*>(from);
  while (size > 0) {
    const ssize_t put = write(fd, at, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// The answer's bytes, turned into what the page asked for.
void deliver(Pending& pending, int fd, std::size_t size) {
  JSCContext* context = jsc_value_get_context(pending.resolve);
  if (pending.json) {
    // The host puts one NUL after the text, so the mapping is a C string.
    void* mapped = mmap(nullptr, size + 1, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return pending.fail(os_error("the answer could not be mapped"));
    const bool terminated = static_cast<const char*>(mapped)[size] == '\0';
    JSCValue* value = terminated ? jsc_value_new_from_json(context, static_cast<const char*>(mapped)) : nullptr;
    munmap(mapped, size + 1);
    JSCException* exception = jsc_context_get_exception(context);
    if (value == nullptr || exception != nullptr) {
      jsc_context_clear_exception(context);
      g_clear_object(&value);
      return pending.fail("the answer is not JSON text");
    }
    pending.settle(pending.resolve, value);
    g_object_unref(value);
    return;
  }
  JSCValue* buffer = jsc_value_function_call(pending.allocate, G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE);
  gsize length = 0;
  void* data = buffer != nullptr && jsc_value_is_array_buffer(buffer) ? jsc_value_array_buffer_get_data(buffer, &length)
                                                                      : nullptr;
  if (length != size || (size > 0 && (data == nullptr || !read_all(fd, data, size)))) {
    jsc_context_clear_exception(context);
    g_clear_object(&buffer);
    return pending.fail("the answer could not be read");
  }
  pending.settle(pending.resolve, buffer);
  g_object_unref(buffer);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (reply == nullptr) {
    pending->fail(std::string("the host did not answer: ") + (error != nullptr ? error->message : "no reply"));
    g_clear_error(&error);
    delete pending;
    return;
  }
  GVariant* parameters = webkit_user_message_get_parameters(reply);
  gboolean ok = FALSE;
  guint64 size = 0;
  const char* text = "";
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kReplyParameters))) {
    pending->fail("the host's reply is not understood");
  } else {
    g_variant_get(parameters, "(bt&s)", &ok, &size, &text);
    if (!ok) {
      pending->fail(text);
    } else if (pending->allocate == nullptr) {
      // put: the reply names the ticket.
      JSCValue* ticket = jsc_value_new_string(jsc_value_get_context(pending->resolve), text);
      pending->settle(pending->resolve, ticket);
      g_object_unref(ticket);
    } else {
      GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
      const int fd = fds != nullptr && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
      if (fd < 0) {
        pending->fail("the host's reply carries no answer");
      } else {
        deliver(*pending, fd, static_cast<std::size_t>(size));
        close(fd);
        // Read: the host may write its next answer there.
        webkit_web_page_send_message_to_view(
            pending->page,
            webkit_user_message_new(protocol::kDone, g_variant_new(protocol::kDoneParameters, pending->ticket.c_str())),
            nullptr, nullptr, nullptr);
      }
    }
  }
  g_object_unref(reply);
  delete pending;
}

// The page's one native entry: (op, argument, allocate, resolve, reject).
void on_call(JSCValue* op, JSCValue* arg, JSCValue* allocate, JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* page = static_cast<WebKitWebPage*>(data);
  auto* pending = new Pending{};
  pending->page = page;
  pending->resolve = JSC_VALUE(g_object_ref(resolve));
  pending->reject = JSC_VALUE(g_object_ref(reject));
  // Asked again at each call: the page object outlives a navigation away.
  if (!on_page_origin(webkit_web_page_get_uri(page))) {
    pending->fail("the byte channel is for the application's own page");
    delete pending;
    return;
  }
  char* name = jsc_value_to_string(op);
  const std::string operation = name != nullptr ? name : "";
  g_free(name);

  WebKitUserMessage* message = nullptr;
  if (operation == "take" || operation == "takeJson") {
    pending->json = operation == "takeJson";
    pending->allocate = JSC_VALUE(g_object_ref(allocate));
    char* ticket = jsc_value_to_string(arg);
    pending->ticket = ticket != nullptr ? ticket : "";
    g_free(ticket);
    message =
        webkit_user_message_new(protocol::kTake, g_variant_new(protocol::kTakeParameters, pending->ticket.c_str()));
  } else if (operation == "put") {
    gsize size = 0;
    const void* bytes = nullptr;
    if (jsc_value_is_typed_array(arg)) {
      bytes = jsc_value_typed_array_get_data(arg, nullptr);
      size = jsc_value_typed_array_get_size(arg);
    } else if (jsc_value_is_array_buffer(arg)) {
      bytes = jsc_value_array_buffer_get_data(arg, &size);
    } else {
      pending->fail("put takes a typed array or an ArrayBuffer");
      delete pending;
      return;
    }
    // Sealed once written: the host takes a body only from memory that can
    // no longer change.
    const int fd = memfd_create("halvane-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || (size > 0 && !write_all(fd, bytes, size)) ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
      pending->fail(os_error("the body could not be written for the host"));
      if (fd >= 0) close(fd);
      delete pending;
      return;
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    message = webkit_user_message_new_with_fd_list(
        protocol::kPut, g_variant_new(protocol::kPutParameters, static_cast<guint64>(size)), fds);
    g_object_unref(fds);
  } else {
    pending->fail("unknown byte channel operation");
    delete pending;
    return;
  }
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, pending);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (world != webkit_script_world_get_default() || !webkit_frame_is_main_frame(frame) ||
      !on_page_origin(webkit_frame_get_uri(frame))) {
    return;
  }
  JSCContext* context = webkit_frame_get_js_context(frame);
  JSCValue* native =
      jsc_value_new_function(context, nullptr, G_CALLBACK(on_call), g_object_ref(page), g_object_unref, G_TYPE_NONE, 5,
                             JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* define = jsc_context_evaluate(context, kDefineScript, -1);
  JSCValue* name = jsc_value_new_string(context, protocol::kPageObject);
  JSCValue* result = jsc_value_function_call(define, JSC_TYPE_VALUE, name, JSC_TYPE_VALUE, native, G_TYPE_NONE);
  jsc_context_clear_exception(context);
  g_clear_object(&result);
  g_object_unref(name);
  g_object_unref(define);
  g_object_unref(native);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
