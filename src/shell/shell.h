#pragma once
// Our own small web-view shell on GTK 3 and WebKitGTK: one window with one web
// view, the page and command schemes, events to the page, the capability gate
// for plug-in commands, plug-ins and a setup hook.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/host_context.h"
#include "commands/router.h"
#include "config/app_config.h"
#include "shell/plugin.h"

namespace halvane {

class MainWindow;
class Shell;

// The setup hook's answer; it may come later than the hook's return (the
// desktop tools it runs), and at most once.
using SetupDone = std::function<void(Status)>;
// Called once the main loop runs, after the window exists. A failure it
// answers ends the main loop, and run() reports it.
using SetupHook = std::function<void(Shell&, SetupDone)>;
// Answers a command of the application's own; nullopt when it has none of that name.
using CommandHandler = std::function<std::optional<CommandResult>(const CommandRequest&, Shell&)>;

class ShellBuilder {
 public:
  template <class T>
  ShellBuilder& manage(std::shared_ptr<T> state) {
    managed_.manage(std::move(state));
    return *this;
  }
  ShellBuilder& plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
  }
  ShellBuilder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  ShellBuilder& commands(CommandHandler handler) {
    commands_ = std::move(handler);
    return *this;
  }

  // Starts GTK and initialises the plug-ins in registration order.
  Outcome<std::unique_ptr<Shell>> build(AppConfig config, std::vector<std::string> args);

 private:
  ManagedState managed_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  CommandHandler commands_;
};

class Shell final : public AppHandle {
 public:
  ~Shell() override;

  // Creates the configured window and runs the main loop, which calls the
  // setup hook first. Answers the exit status; a failed setup hook is
  // reported in `setup_error`.
  int run(std::string* setup_error);

  const AppConfig& config() const { return config_; }
  const std::string& identifier() const override { return config_.identifier; }
  std::filesystem::path data_dir() const override;
  AppWindow* window(std::string_view label) const override;
  std::filesystem::path config_dir() const;
  const std::vector<std::string>& args() const { return args_; }
  // The arguments as the program's own features see them: in a test build the
  // harness's flags ("--automation", "--halvane-test-…") are left out.
  std::vector<std::string> program_args() const;

  // What the application registered with ShellBuilder::manage.
  ManagedState& managed_state() { return managed_; }
  template <class T>
  T& state() {
    return managed_.get<T>();
  }

  template <class T>
  T* plugin() {
    for (auto& p : plugins_) {
      if (auto* typed = dynamic_cast<T*>(p.get())) return typed;
    }
    return nullptr;
  }

  MainWindow* main_window() { return window_.get(); }

  // Delivers `payload` to the host's listeners of `event`, then to the page's.
  // Safe from any thread: off the main thread it is queued to the main loop.
  void emit(std::string_view event, const nlohmann::json& payload);

  // A host-side listener; it receives the payload as JSON text.
  using EventListener = std::function<void(const std::string& payload)>;
  void listen(std::string event, EventListener listener) {
    listeners_.emplace_back(std::move(event), std::move(listener));
  }

  // Runs `task` on the main loop's thread, after what is already queued.
  void post(std::function<void()> task);
  bool on_main_thread() const;

  // Objects a plug-in hands to the page by id (an offered update); the page
  // releases them with "plugin:resources|close".
  std::int64_t add_resource(std::shared_ptr<void> resource) {
    resources_[next_resource_] = std::move(resource);
    return next_resource_++;
  }
  template <class T>
  std::shared_ptr<T> resource(std::int64_t id) const {
    auto it = resources_.find(id);
    return it == resources_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  void close_resource(std::int64_t id) { resources_.erase(id); }

  // Ends the main loop; run() then answers `status`.
  void exit(int status);

  // One request from the transport, after the sender check: plug-in commands
  // through the capability gate, everything else to the command handler.
  void dispatch(const CommandRequest& request, const Reply& reply);

 private:
  friend class ShellBuilder;
  Shell() = default;

  AppConfig config_;
  std::vector<std::string> args_;
  ManagedState managed_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  CommandHandler commands_;
  std::unique_ptr<MainWindow> window_;
  std::map<std::int64_t, std::shared_ptr<void>> resources_;
  std::vector<std::pair<std::string, EventListener>> listeners_;
  std::thread::id main_thread_ = std::this_thread::get_id();
  std::int64_t next_resource_ = 1;
  // The setup hook's failure: it ends the main loop and run()'s answer.
  void fail_setup(std::string error);

  int exit_status_ = 0;
  bool exiting_ = false;
  std::string setup_error_;
};

}  // namespace halvane
