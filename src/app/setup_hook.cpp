#include "app/setup_hook.h"

#include "app/startup_faults.h"
#include "base/json_parse.h"
#include "shell/main_window.h"
#include "shell/plugins/deep_link.h"
#include "shell/shell.h"

namespace halvane {

namespace {

// Test builds, "--halvane-test-exit-on-load": the process ends with status 0
// once the first page load has finished and the setup hook is done, so a run
// covers the whole start-up.
struct ExitOnLoad {
  Shell& shell;
  bool loaded = false;
  bool set_up = false;
  void check() const {
    if (loaded && set_up) shell.exit(0);
  }
};

void exit_when_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto& waiting = **static_cast<std::shared_ptr<ExitOnLoad>*>(data);
  waiting.loaded = true;
  waiting.check();
}

bool is_url_list(const std::string& payload) {
  const auto parsed = parse_json(payload);
  if (!parsed || !parsed->is_array()) return false;
  for (const auto& url : *parsed) {
    if (!url.is_string()) return false;
  }
  return true;
}

}  // namespace

void focus_main_window(Shell& shell) {
  shell.post([&shell] {
    MainWindow* main = shell.main_window();
    if (main == nullptr || main->label() != "main") return;
    GtkWindow* window = main->window();
    gtk_window_deiconify(window);
    if (gtk_widget_get_visible(GTK_WIDGET(window))) gtk_window_present_with_time(window, GDK_CURRENT_TIME);
  });
}

void on_second_launch(Shell& shell, const std::vector<std::string>& argv, const std::string&) {
  // The bus may deliver a launch while the plug-ins are still being
  // initialised, the link plug-in reading its schemes among them. The main
  // loop runs only once they all are, so the link waits there instead of
  // meeting a half-read scheme list.
  shell.post([&shell, argv] {
    if (auto* links = shell.plugin<DeepLinkPlugin>()) links->handle_args(shell, argv);
  });
  focus_main_window(shell);
}

void setup_app(Shell& shell, std::function<void(Status)> answer) {
  if (startup_fault(shell.args(), StartupStep::Setup)) return answer(fail("test fault in the setup hook"));
  shell.listen(DeepLinkPlugin::kNewUrlEvent, [&shell](const std::string& payload) {
    if (is_url_list(payload)) focus_main_window(shell);
  });
  std::function<void(Status)> registered = std::move(answer);
  if (exit_on_first_load(shell.args())) {
    auto waiting = std::make_shared<ExitOnLoad>(ExitOnLoad{shell});
    g_signal_connect_data(
        shell.main_window()->view(), "load-changed", G_CALLBACK(exit_when_loaded),
        new std::shared_ptr<ExitOnLoad>(waiting),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<ExitOnLoad>*>(data); }, GConnectFlags(0));
    registered = [waiting, answer = std::move(registered)](Status status) {
      const bool ok = status.ok();
      answer(std::move(status));
      waiting->set_up = ok;
      waiting->check();
    };
  }
  if (auto* links = shell.plugin<DeepLinkPlugin>()) return links->register_schemes(shell, std::move(registered));
  registered(done());
}

}  // namespace halvane
