// Opens addresses in the desktop's default handler, within the scope the
// capability grants. Its link-click script turns clicks on outside links
// (target "_blank", or Ctrl/Shift held) into open_url requests.
#include <gio/gio.h>

#include <fstream>

#include "base/glib_ptr.h"
#include "config/test_flags.h"
#include "shell/main_window.h"
#include "shell/plugins/plugins.h"
#include "shell/shell.h"
#include "shell/url_scope.h"

namespace halvane {

namespace {

// Injected into each window's top frame at document start. Clicks already handled, other mouse
// buttons, or with Meta or Alt held are left to the page. The href is resolved against the page's
// base address, and only http, https, mailto and tel go out. For example, a Ctrl-click on "/help"
// on an https page posts the full https address to the opener's open_url command. Fetch errors are
// dropped, so a refused address makes the click do nothing.
constexpr const char* kLinkClickScript = R"JS(
(() => {
  const outside = /^(https?:|mailto:|tel:)/i;
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest('a') : null;
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    const url = new URL(link.href, document.baseURI);
    if (!outside.test(url.protocol)) return;
    event.preventDefault();
    fetch('ipc://localhost/' + encodeURIComponent('plugin:opener|open_url'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ url: url.href }),
    }).catch(() => {});
  });
})();
)JS";

// Test builds: "--halvane-test-opener-log=<file>" records each address that
// would have been opened instead of opening it.
std::string opener_log(const std::vector<std::string>& args) {
  // An absent flag gives an empty string, which command() takes as "open for real".
  return test_flags::value(args, "--halvane-test-opener-log=").value_or("");
}

// Success only when GIO reports that the default handler was launched; otherwise the GError's
// message, or "no handler" when none was set, goes into the failure.
Status open_in_desktop(const std::string& url) {
  GError* raw_error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (!opened) return fail("Failed to open url " + url + ": " + message_or(error, "no handler"));
  return done();
}

class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }

  // Added to the window's user content manager, so it runs on every page the window loads
  // afterwards; the local reference is dropped once added.
  void window_created(Shell&, MainWindow& window) override {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window.view());
    WebKitUserScript* script = webkit_user_script_new(kLinkClickScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // False means the command is not this plug-in's; every other path replies once and returns true
  // through the comma operator.
  bool command(Shell& shell, std::string_view command, const CommandRequest& request, const CapabilityEntry& grant,
               const Reply& reply) override {
    if (command != "open_url") return false;
    auto url = Arguments(request).string("url");
    // A missing or non-string "url" argument is answered with the argument reader's own failure.
    if (!url) return reply(url.failure()), true;
    // What is judged is what is opened: the parsed address, never the raw text.
    const auto address = normalised_address(*url);
    // An address that does not parse is refused just like one outside the grant's url_scope; the
    // refusal quotes the raw text.
    if (!address || !scope_allows(grant.url_scope, *address)) {
      return reply(fail("Not allowed to open url " + *url)), true;
    }
    // In test builds with the flag set, the normalised address is appended one per line and null
    // is answered without launching anything.
    if (const std::string log = opener_log(shell.args()); !log.empty()) {
      std::ofstream(log, std::ios::app) << *address << "\n";
      return reply(nlohmann::json(nullptr)), true;
    }
    auto opened = open_in_desktop(*address);
    return reply(opened ? CommandResult(nlohmann::json(nullptr)) : CommandResult(opened.failure())), true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_opener_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace halvane
