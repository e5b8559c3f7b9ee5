/*
 * Installs a page-side event registry in the top frame and delivers host events to it. The
 * registry script runs at document start, so it exists before the page's own scripts, and it
 * refuses a second install. emit_event passes the event name and the payload (as compact JSON
 * text) as arguments of an async function call, which the page parses and dispatches.
 */
#include "shell/events.h"

#include <string>

#include "base/compact_json.h"

namespace halvane {

namespace {

// listen(event, handler) answers an id; unlisten(id) removes it. Handlers get
// {event, id, payload}. A throwing handler does not stop the others.
constexpr const char* kEventScript = R"JS(
(() => {
  if (window.__HALVANE_EVENTS__) return;
  const listeners = new Map();
  let next = 1;
  const registry = {
    listen(event, handler) {
      const id = next++;
      listeners.set(id, { event, handler });
      return id;
    },
    unlisten(id) {
      listeners.delete(id);
    },
    dispatch(event, payload) {
      for (const [id, entry] of [...listeners]) {
        if (entry.event !== event) continue;
        try { entry.handler({ event, id, payload }); } catch (error) { console.error(error); }
      }
    },
  };
  Object.defineProperty(window, '__HALVANE_EVENTS__', { value: Object.freeze(registry) });
})();
)JS";

}  // namespace

void install_event_script(WebKitUserContentManager* content) {
  WebKitUserScript* script = webkit_user_script_new(kEventScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // The manager holds its own reference, so the local one is dropped right after adding.
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void emit_event(WebKitWebView* view, std::string_view event, const nlohmann::json& payload) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  const std::string name(event);
  const std::string json = compact_json(payload);
  // Passing the name and payload as arguments rather than splicing them into the script means they
  // need no escaping.
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(json.c_str()));
  // The ?. makes the call do nothing in a page without the registry. No callback is given, so the
  // result and any error are ignored.
  webkit_web_view_call_async_javascript_function(
      view, "window.__HALVANE_EVENTS__?.dispatch(name, JSON.parse(payload));", -1, g_variant_builder_end(&args),
      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace halvane
