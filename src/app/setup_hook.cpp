#include "app/setup_hook.h"

#include "app/startup_faults.h"
#include "base/json_parse.h"
#include "shell/main_window.h"
#include "shell/plugins/deep_link.h"
#include "shell/shell.h"

namespace halvane {

namespace {

void exit_when_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Shell*>(data)->exit(0);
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
  if (auto* links = shell.plugin<DeepLinkPlugin>()) links->handle_args(shell, argv);
  focus_main_window(shell);
}

Status setup_app(Shell& shell) {
  if (startup_fault(shell.args(), StartupStep::Setup)) return fail("test fault in the setup hook");
  shell.listen(DeepLinkPlugin::kNewUrlEvent, [&shell](const std::string& payload) {
    if (is_url_list(payload)) focus_main_window(shell);
  });
  if (auto* links = shell.plugin<DeepLinkPlugin>()) HALVANE_CHECK(links->register_schemes(shell));
  if (exit_on_first_load(shell.args())) {
    g_signal_connect(shell.main_window()->view(), "load-changed", G_CALLBACK(exit_when_loaded), &shell);
  }
  return done();
}

}  // namespace halvane
