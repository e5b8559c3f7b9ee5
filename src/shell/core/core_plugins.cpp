/*
 * Serves the shell's own commands in four modules: app facts read from the config, event listen
 * ids and emits, window state and theme, and closing resources. Each module's command() compares
 * the command name with fixed strings; a match calls reply and returns true, and anything else
 * returns false, so the name counts as not handled by that module. Two modules keep state between
 * calls: EventModule counts listen ids, and WindowModule remembers the theme it last applied.
 * make_core_plugins builds the four modules afresh each time it is called.
 */
#include "shell/core/core_plugins.h"

#include "shell/core/window_theme.h"
#include "shell/main_window.h"
#include "shell/shell.h"

namespace halvane {

namespace {

// The version of our shell layer, answered by the shell-version query.
constexpr const char* kShellVersion = "1.0.0";

class AppModule final : public Plugin {
 public:
  std::string_view name() const override { return "core:app"; }
  std::string_view command_module() const override { return "app"; }

  bool command(Shell& shell, std::string_view command, const CommandRequest&, const CapabilityEntry&,
               const Reply& reply) override {
    const AppConfig& config = shell.config();
    // `reply(...), true` calls reply and then returns true, so every matched command is answered
    // exactly once and reported as handled.
    if (command == "version") return reply(nlohmann::json(config.version_text)), true;
    if (command == "name") return reply(nlohmann::json(config.product_name)), true;
    if (command == "identifier") return reply(nlohmann::json(config.identifier)), true;
    if (command == "shell_version") return reply(nlohmann::json(kShellVersion)), true;
    if (command == "supports_multiple_windows") return reply(nlohmann::json(false)), true;
    if (command == "bundle_type") {
      // An empty kind is answered as JSON null rather than an empty string.
      const std::string kind = package_kind();
      return reply(kind.empty() ? nlohmann::json(nullptr) : nlohmann::json(kind)), true;
    }
    // These two are accepted and answered with null, with no other effect on the host.
    if (command == "register_listener" || command == "remove_listener") return reply(nlohmann::json(nullptr)), true;
    // The name is unknown to this module, so it is left unhandled.
    return false;
  }
};

// Listening happens in the page's own registry; the host only hands out ids
// and delivers what the page emits.
class EventModule final : public Plugin {
 public:
  std::string_view name() const override { return "core:event"; }
  std::string_view command_module() const override { return "event"; }

  bool command(Shell& shell, std::string_view command, const CommandRequest& request, const CapabilityEntry&,
               const Reply& reply) override {
    Arguments args(request);
    if (command == "listen") {
      // listen still requires an "event" string, and a missing one is answered with the argument
      // error, even though the name is not used here.
      auto event = args.string("event");
      if (!event) return reply(event.failure()), true;
      // Ids come from one counter per module instance, starting at 1 and never reused: the first
      // listen answers 1, the next 2, whatever the event.
      return reply(nlohmann::json(next_id_++)), true;
    }
    if (command == "unlisten") return reply(nlohmann::json(nullptr)), true;
    // emit_to is handled exactly like emit; no target is read.
    if (command == "emit" || command == "emit_to") {
      auto event = args.string("event");
      if (!event) return reply(event.failure()), true;
      const nlohmann::json* all = request.arguments();
      // The payload is read from the raw arguments: with no "payload" key, or with arguments that
      // are not an object, it becomes JSON null.
      nlohmann::json payload =
          all != nullptr && all->is_object() && all->contains("payload") ? (*all)["payload"] : nlohmann::json();
      shell.emit(*event, payload);
      return reply(nlohmann::json(nullptr)), true;
    }
    return false;
  }

 private:
  std::uint64_t next_id_ = 1;
};

// Both helpers build the JSON objects that the size and position queries answer.
nlohmann::json size_of(int width, int height) { return {{"width", width}, {"height", height}}; }
nlohmann::json position_of(int x, int y) { return {{"x", x}, {"y", y}}; }

class WindowModule final : public Plugin {
 public:
  std::string_view name() const override { return "core:window"; }
  std::string_view command_module() const override { return "window"; }

  bool command(Shell& shell, std::string_view command, const CommandRequest& request, const CapabilityEntry&,
               const Reply& reply) override {
    MainWindow* main = shell.main_window();
    // With no main window, every window command goes unhandled instead of failing.
    if (main == nullptr) return false;
    GtkWindow* window = main->window();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // Before the window is realized there is no GdkWindow, so the state is 0 and the minimized,
    // fullscreen and always-on-top flags read false.
    const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
    // Sizes and positions below are multiplied by this factor. For example, an 800×600 window at
    // scale 2 answers 1600×1200.
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    const auto flag = [&](bool value) {
      reply(nlohmann::json(value));
      return true;
    };

    if (command == "set_focus") {
      main->present();
      return reply(nlohmann::json(nullptr)), true;
    }
    if (command == "set_theme") {
      const nlohmann::json* all = request.arguments();
      const nlohmann::json value =
          all != nullptr && all->is_object() && all->contains("value") ? (*all)["value"] : nlohmann::json();
      auto theme = parse_window_theme(value);
      if (!theme) return reply(theme.failure()), true;
      theme_.apply(*theme);
      return reply(nlohmann::json(nullptr)), true;
    }
    // This answers from the last applied choice, so before any set_theme it is "light", whatever
    // the desktop prefers.
    if (command == "theme") return reply(nlohmann::json(theme_.dark() ? "dark" : "light")), true;
    // A window without a title answers "".
    if (command == "title") return reply(nlohmann::json(gtk_window_get_title(window) ?: "")), true;
    if (command == "is_maximized") return flag(gtk_window_is_maximized(window));
    if (command == "is_minimized") return flag((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (command == "is_fullscreen") return flag((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (command == "is_focused") return flag(gtk_window_is_active(window));
    if (command == "is_visible") return flag(gtk_widget_get_visible(GTK_WIDGET(window)));
    if (command == "is_decorated") return flag(gtk_window_get_decorated(window));
    if (command == "is_resizable") return flag(gtk_window_get_resizable(window));
    // These four are always answered true; no window property is read.
    if (command == "is_maximizable" || command == "is_minimizable" || command == "is_closable" ||
        command == "is_enabled") {
      return flag(true);
    }
    if (command == "is_always_on_top") return flag((state & GDK_WINDOW_STATE_ABOVE) != 0);
    if (command == "scale_factor") return reply(nlohmann::json(scale)), true;
    // Inner and outer answer the same size.
    if (command == "inner_size" || command == "outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(window, &width, &height);
      return reply(size_of(width * scale, height * scale)), true;
    }
    // Inner and outer answer the same position.
    if (command == "inner_position" || command == "outer_position") {
      int x = 0, y = 0;
      gtk_window_get_position(window, &x, &y);
      return reply(position_of(x * scale, y * scale)), true;
    }
    return false;
  }

 private:
  // The theme belongs to this module instance, so it lasts as long as the plug-in does.
  WindowTheme theme_;
};

class ResourcesModule final : public Plugin {
 public:
  std::string_view name() const override { return "core:resources"; }
  std::string_view command_module() const override { return "resources"; }

  bool command(Shell& shell, std::string_view command, const CommandRequest& request, const CapabilityEntry&,
               const Reply& reply) override {
    if (command != "close") return false;
    auto rid = Arguments(request).i64("rid");
    if (!rid) return reply(rid.failure()), true;
    shell.close_resource(*rid);
    return reply(nlohmann::json(nullptr)), true;
  }
};

}  // namespace

// Modules are added in a fixed order: app, event, window, resources.
std::vector<std::unique_ptr<Plugin>> make_core_plugins() {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<AppModule>());
  plugins.push_back(std::make_unique<EventModule>());
  plugins.push_back(std::make_unique<WindowModule>());
  plugins.push_back(std::make_unique<ResourcesModule>());
  return plugins;
}

}  // namespace halvane
