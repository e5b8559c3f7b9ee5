/*
 * Builds and runs the shell. ShellBuilder starts GTK, reads the program start, moves the
 * configuration and registrations into a Shell, then initialises the core plug-ins and the
 * application's, in that order. run() creates the main window, connects the close signals, plug-in
 * window hooks and test hooks, loads the page, queues the setup hook and runs the GTK main loop
 * until exit() quits it. emit() and fail_setup() move to the main thread through post(), which
 * queues on the GLib idle loop. dispatch() sends plug-in commands through the capability gate, and
 * all other commands to the application's handler.
 */
#include "shell/shell.h"

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/compact_json.h"
#include "config/build_settings.h"
#include "config/test_flags.h"
#include "shell/core/core_plugins.h"
#include "shell/events.h"
#include "shell/main_window.h"
#include "shell/program_path.h"
#include "shell/sender_check.h"
#include "shell/test_page_hooks.h"
#include "shell/transport_bench.h"

namespace halvane {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

#if HALVANE_TEST_BUILD
// WebDriver sessions drive the main window's view itself.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* window = static_cast<Shell*>(data)->main_window();
  return window != nullptr ? window->view() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->config().product_name.c_str());
  const auto& v = shell->config().version;
  webkit_application_info_set_version(info, v.major, v.minor, v.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}
#endif

bool automation_requested(const std::vector<std::string>& args) {
  return test_flags::has(args, test_flags::kAutomation);
}

// Returning TRUE keeps GTK from destroying the window now; run() frees it after the loop ends.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Shell*>(data)->exit(0);
  return TRUE;  // the window goes with the main loop
}

// Test builds: "--halvane-test-hold-plugins=<file>" holds the plug-ins after
// single-instance (which serves the bus by then) until <file> exists, bounded,
// and says so in "<file>.held": a launch can be handed over in that gap.
constexpr auto kHoldPluginsAtMost = std::chrono::seconds(30);

void hold_plugins_if_asked(const std::vector<std::string>& args, std::string_view initialised) {
  if (initialised != "single-instance") return;
  for (const auto& file : test_flags::values(args, "--halvane-test-hold-plugins=")) {
    const std::filesystem::path release = file;
    std::ofstream(release.string() + ".held") << "held\n";
    const auto until = std::chrono::steady_clock::now() + kHoldPluginsAtMost;
    while (!std::filesystem::exists(release) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// The page (or a WebDriver session) asked to close the view: close the window.
void on_view_close(WebKitWebView*, gpointer data) { static_cast<Shell*>(data)->exit(0); }

}  // namespace

Outcome<std::unique_ptr<Shell>> ShellBuilder::build(AppConfig config, std::vector<std::string> args) {
  // Without a display nothing else is built.
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialize GTK: cannot open the display");
  std::unique_ptr<Shell> shell(new Shell());
  program_start();  // before anything can replace the executable
  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());
  shell->config_ = std::move(config);
  shell->args_ = std::move(args);
  shell->managed_ = std::move(managed_);
  // The shell's own modules come first, then the application's plug-ins.
  shell->plugins_ = make_core_plugins();
  for (auto& plugin : plugins_) shell->plugins_.push_back(std::move(plugin));
  shell->setup_ = std::move(setup_);
  shell->commands_ = std::move(commands_);
  // The first failing plug-in stops the build. Later plug-ins are not initialised, and the partly
  // built shell is destroyed when the failure returns.
  for (auto& plugin : shell->plugins_) {
    auto status = plugin->initialize(*shell);
    if (!status) return fail("plugin " + std::string(plugin->name()) + " failed to initialize: " + status.error());
    hold_plugins_if_asked(shell->args_, plugin->name());
  }
  return shell;
}

Shell::~Shell() = default;

std::filesystem::path Shell::data_dir() const {
  return std::filesystem::path(g_get_user_data_dir()) / config_.identifier;
}

// There is one window only: any other label, or no window yet, gives nullptr.
AppWindow* Shell::window(std::string_view label) const {
  return window_ != nullptr && window_->label() == label ? window_.get() : nullptr;
}

std::filesystem::path Shell::config_dir() const {
  return std::filesystem::path(g_get_user_config_dir()) / config_.identifier;
}

int Shell::run(std::string* setup_error) {
  const WindowConfig& window_config = config_.main_window();
  const bool automation = automation_requested(args_);
  window_ = std::make_unique<MainWindow>(*this, window_config, automation);
#if HALVANE_TEST_BUILD
  if (automation) {
    webkit_web_context_set_automation_allowed(window_->context(), TRUE);
    g_signal_connect(window_->context(), "automation-started", G_CALLBACK(on_automation_started), this);
  }
#endif
  g_signal_connect(window_->window(), "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_->view(), "close", G_CALLBACK(on_view_close), this);
  // Each plug-in's window_created runs before the window is shown and before the page loads.
  for (auto& plugin : plugins_) plugin->window_created(*this, *window_);
  install_test_page_hooks(args_, *window_, [this] { exit(0); });
  install_transport_bench(args_, *window_);
  if (window_config.visible) gtk_widget_show_all(GTK_WIDGET(window_->window()));
  window_->load_page(window_config.page);

  if (setup_) {
    // From the main loop, so the window paints while the hook's work (the
    // desktop tools) goes on.
    post([this] {
      if (exiting_) return;
      setup_(*this, [this](Status status) {
        if (!status) fail_setup(status.error());
      });
    });
  }

  // An exit() made earlier, for example from window_created, leaves exiting_ set and skips the
  // loop altogether.
  if (!exiting_) gtk_main();
  // A failed setup returns 101 without the plug-ins' exiting hooks.
  if (!setup_error_.empty()) {
    // A start-up that failed leaves nothing of the window behind.
    if (setup_error != nullptr) *setup_error = setup_error_;
    window_.reset();
    return 101;
  }
  for (auto& plugin : plugins_) plugin->exiting(*this);
  window_.reset();
  return exit_status_;
}

void Shell::fail_setup(std::string error) {
  // Off the main thread it queues itself again, so setup_error_ and exit() are touched only on the
  // main loop's thread.
  if (!on_main_thread()) {
    post([this, error = std::move(error)]() mutable { fail_setup(std::move(error)); });
    return;
  }
  // Only the first error is kept; later ones still call exit(101).
  if (setup_error_.empty()) setup_error_ = std::move(error);
  exit(101);
}

std::vector<std::string> Shell::program_args() const {
  // A release build returns the arguments unfiltered.
  if constexpr (!build::kTestBuild) return args_;
  std::vector<std::string> kept;
  for (const auto& arg : args_) {
    if (!test_flags::is_harness_flag(arg)) kept.push_back(arg);
  }
  return kept;
}

bool Shell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void Shell::post(std::function<void()> task) {
  // The idle source owns the heap copy. Its destroy function deletes it after the single run,
  // since G_SOURCE_REMOVE ends the source, or when the source is removed without running.
  auto* queued = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      queued, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void Shell::emit(std::string_view event, const nlohmann::json& payload) {
  if (!on_main_thread()) {
    // The name is copied into a string because the view may not outlive the queued call; the
    // payload is captured by value.
    post([this, name = std::string(event), payload] { emit(name, payload); });
    return;
  }
  // The payload is serialised once for every host listener. Listeners match the event name exactly
  // and run in the order they were registered.
  const std::string text = compact_json(payload);
  for (const auto& [name, listener] : listeners_) {
    if (name == event) listener(text);
  }
  if (window_ != nullptr) emit_event(window_->view(), event, payload);
}

// Repeated calls only change the status, so the last call wins, while the loop is quit just once.
// Before gtk_main runs, only exiting_ is set, and run() checks it.
void Shell::exit(int status) {
  exit_status_ = status;
  if (!exiting_) {
    exiting_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  }
}

void Shell::dispatch(const CommandRequest& request, const Reply& reply) {
  const std::string& name = request.name;
  // Plug-in commands have the form "plugin:<module>|<command>": "plugin:fs|read" gives the module
  // "fs" and the command "read". A name without a bar gives an empty command.
  if (name.rfind(kPluginPrefix, 0) == 0) {
    const std::string label = window_ != nullptr ? window_->label() : "";
    const CapabilityEntry* grant = config_.capabilities.find(name, label, true);
    if (grant == nullptr) return reply(fail("Command " + name + " not allowed by ACL"));
    const std::string_view rest = std::string_view(name).substr(kPluginPrefix.size());
    const auto bar = rest.find('|');
    const std::string_view module = rest.substr(0, bar);
    const std::string_view command = bar == std::string_view::npos ? "" : rest.substr(bar + 1);
    for (auto& plugin : plugins_) {
      // The first plug-in of that module whose command() returns true has answered; false lets the
      // next one try.
      if (plugin->command_module() == module && plugin->command(*this, command, request, *grant, reply)) return;
    }
    return reply(fail("Command " + name + " not found"));
  }
  if (commands_) {
    // A nullopt from the handler falls through to "not found".
    if (auto answer = commands_(request, *this)) return reply(std::move(*answer));
  }
  reply(fail("Command " + name + " not found"));
}

}  // namespace halvane
