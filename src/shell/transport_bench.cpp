/*
 * Under a test flag, registers a message channel with replies on the main view, used to measure
 * the transport between the page and the host. A number asks for that many bytes back as a string,
 * cut from one shared buffer. An ArrayBuffer, a typed array or a string is answered with its size
 * in bytes, and anything else with an error message.
 */
#include "shell/transport_bench.h"

#include <string_view>

#include "config/build_settings.h"
#include "config/test_flags.h"
#include "shell/main_window.h"

namespace halvane {

namespace {

constexpr std::string_view kFlag = "--halvane-test-transport-bench";
constexpr const char* kChannel = "halvaneTransportBench";

gboolean on_bench_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* context = jsc_value_get_context(value);
  if (jsc_value_is_number(value)) {
    // A fractional number is truncated, so 10.9 asks for 10 bytes.
    const auto size = static_cast<std::size_t>(jsc_value_to_double(value));
    const std::string& bytes = bench_answer_bytes(size);
    // The bytes are static: the shared buffer only grows and is never freed, so the GBytes points
    // into it without a copy.
    GBytes* text = g_bytes_new_static(bytes.data(), size);
    JSCValue* answer = jsc_value_new_string_from_bytes(context, text);
    g_bytes_unref(text);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    // TRUE tells WebKit the message was answered.
    return TRUE;
  }
  if (jsc_value_is_array_buffer(value)) {
    gsize size = 0;
    jsc_value_array_buffer_get_data(value, &size);
    JSCValue* answer = jsc_value_new_number(context, static_cast<double>(size));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }
  if (jsc_value_is_typed_array(value)) {
    JSCValue* answer = jsc_value_new_number(context, static_cast<double>(jsc_value_typed_array_get_size(value)));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }
  if (jsc_value_is_string(value)) {
    // Bytes carried as a string of one character per byte (what survives the channel when buffers do not).
    GBytes* text = jsc_value_to_string_as_bytes(value);
    JSCValue* answer = jsc_value_new_number(context, static_cast<double>(g_bytes_get_size(text)));
    g_bytes_unref(text);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }
  webkit_script_message_reply_return_error_message(reply, "a number, an ArrayBuffer, a typed array or a string");
  return TRUE;
}

}  // namespace

// The buffer only grows, and each growth refills it from the start with the repeating alphabet.
// Asking for 30 fills "abc…z" then "abcd". A later request for 10 returns the same 30-byte string,
// and the caller uses its first 10 bytes.
const std::string& bench_answer_bytes(std::size_t size) {
  static std::string bytes;
  if (bytes.size() < size) {
    bytes.resize(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  }
  return bytes;
}

void install_transport_bench(const std::vector<std::string>& args, MainWindow& window) {
  // Without the flag no channel is registered, and the page has no such handler.
  if (!test_flags::has(args, kFlag)) return;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window.view());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                   G_CALLBACK(on_bench_message), nullptr);
}

}  // namespace halvane
