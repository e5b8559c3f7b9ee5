/*
 * Installs test-only hooks on the main view's user content manager. One document-start script logs
 * each distinct text of the root element. For each selector, another script posts on a message
 * channel once a matching element has been painted, and the handler of that channel calls the
 * given exit function. Two helpers read the flags for missing page paths and for a foreign origin.
 */
#include "shell/test_page_hooks.h"

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "config/test_flags.h"
#include "shell/main_window.h"

namespace halvane {

namespace {

// Every change of the root's text is one entry, so a state the page shows
// for a moment only (a loading line) is seen although no test polls fast
// enough to catch it.
constexpr const char* kRecordTextsScript = R"JS(
(() => {
  const texts = [];
  Object.defineProperty(window, '__HALVANE_ROOT_TEXTS__', { value: texts });
  let last = '';
  const record = () => {
    const root = document.getElementById('root');
    const text = root === null ? '' : root.textContent.trim();
    if (text === '' || text === last) return;
    last = text;
    texts.push(text);
  };
  new MutationObserver(record).observe(document, { childList: true, subtree: true, characterData: true });
})();
)JS";

// Watches for the selector (passed as JSON text, never pasted as source),
// then reports the second frame after it appeared: the one that shows it.
constexpr const char* kExitWhenPaintedScript = R"JS(
((selector) => {
  const report = () => requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.halvaneTestPainted.postMessage(selector)));
  const seen = () => document.querySelector(selector) !== null;
  const watch = new MutationObserver(() => {
    if (!seen()) return;
    watch.disconnect();
    report();
  });
  watch.observe(document, { childList: true, subtree: true });
})(SELECTOR);
)JS";
// Must equal the messageHandlers name that kExitWhenPaintedScript posts to.
constexpr const char* kPaintedChannel = "halvaneTestPainted";

constexpr std::string_view kRecordTexts = "--halvane-test-record-texts";
constexpr std::string_view kExitWhenPainted = "--halvane-test-exit-when-painted=";
constexpr std::string_view kMissingPath = "--halvane-test-missing-path=";
constexpr std::string_view kForeignOrigin = "--halvane-test-foreign-origin=";

void install_exit_when_painted(WebKitUserContentManager* content, const std::string& selector,
                               std::function<void()> exit) {
  std::string source(kExitWhenPaintedScript);
  // The 8 characters of "SELECTOR" are replaced by the selector as a JSON string literal. For
  // example, div.ready becomes "div.ready" with any quotes escaped, so the selector reaches the
  // script as data.
  source.replace(source.find("SELECTOR"), 8, nlohmann::json(selector).dump());
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(content, kPaintedChannel);
  // The signal connection owns this heap copy of exit, and its destroy notify deletes it when the
  // handler is disconnected.
  auto* owned = new std::function<void()>(std::move(exit));
  g_signal_connect_data(
      content, (std::string("script-message-received::") + kPaintedChannel).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
      }),
      owned, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags{});
}

}  // namespace

void install_test_page_hooks(const std::vector<std::string>& args, MainWindow& window, std::function<void()> exit) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window.view());
  // Each selector gets its own script and its own handler, and whichever is painted first calls
  // exit.
  for (const auto& selector : test_flags::values(args, kExitWhenPainted))
    install_exit_when_painted(content, selector, exit);
  // Recording texts is independent of the paint hooks and is added only with its own flag.
  if (!test_flags::has(args, kRecordTexts)) return;
  WebKitUserScript* script = webkit_user_script_new(kRecordTextsScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

bool test_page_missing(const std::vector<std::string>& args, std::string_view path) {
  for (const auto& prefix : test_flags::values(args, kMissingPath)) {
    // An empty prefix is skipped, since every path would begin with it.
    if (!prefix.empty() && path.starts_with(prefix)) return true;
  }
  return false;
}

std::string test_foreign_origin(const std::vector<std::string>& args) {
  // Without the flag the answer is an empty string.
  return test_flags::value(args, kForeignOrigin).value_or("");
}

}  // namespace halvane
