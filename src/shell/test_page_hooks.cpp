#include "shell/test_page_hooks.h"

#include <webkit2/webkit2.h>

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

constexpr std::string_view kRecordTexts = "--halvane-test-record-texts";
constexpr std::string_view kMissingPath = "--halvane-test-missing-path=";

}  // namespace

void install_test_page_hooks(const std::vector<std::string>& args, MainWindow& window) {
  if (!test_flags::has(args, kRecordTexts)) return;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window.view());
  WebKitUserScript* script = webkit_user_script_new(kRecordTextsScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

bool test_page_missing(const std::vector<std::string>& args, std::string_view path) {
  for (const auto& prefix : test_flags::values(args, kMissingPath)) {
    if (!prefix.empty() && path.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace halvane
