// Saves the main window's geometry in ".window-state.json" of the config
// directory when the process ends, and restores it when the window is created.
#include <gtk/gtk.h>

#include "shell/main_window.h"
#include "shell/plugins/plugins.h"
#include "shell/plugins/window_state.h"
#include "shell/shell.h"
#include "shell/window_state_file.h"

namespace halvane {

namespace {

// Primary monitor first, the others in display order: with three monitors and the primary at index
// 2, the list is [2, 0, 1].
std::vector<MonitorArea> monitor_areas(GtkWindow* window) {
  std::vector<MonitorArea> areas;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  const int count = gdk_display_get_n_monitors(display);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    MonitorArea area{r.x, r.y, r.width, r.height};
    if (monitor == primary) {
      areas.insert(areas.begin(), area);
    } else {
      areas.push_back(area);
    }
  }
  return areas;
}

class WindowStatePlugin final : public Plugin, public WindowStateSaver {
 public:
  std::string_view name() const override { return "window-state"; }

  // Reads every saved state, then applies only the entries whose label matches this window, the
  // last one winning. The geometry is captured afterwards so state_ holds the restored values even
  // if no configure event arrives before exit.
  void window_created(Shell& shell, MainWindow& window) override {
    file_ = shell.config_dir() / kWindowStateFileName;
    label_ = window.label();
    window_ = window.window();
    saved_ = read_window_states(file_);
    for (const auto& [label, state] : saved_) {
      if (label == label_) restore(state);
    }
    capture_normal_geometry();
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  }

  void exiting(Shell&) override { save(); }

  // Also called before a restart through WindowStateSaver; does nothing when no window was
  // created. A maximised or fullscreen window keeps its last normal size. Every saved entry is
  // rewritten in its read order, with this window's entry replaced in place or appended, so other
  // windows' states survive.
  void save() override {
    if (window_ == nullptr) return;
    state_.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
    state_.decorated = gtk_window_get_decorated(window_);
    if (!state_.maximized && !state_.fullscreen) capture_normal_geometry();
    WindowStates states;
    bool replaced = false;
    for (auto& [label, state] : saved_) {
      if (label == label_) {
        state = state_;
        replaced = true;
      }
      states.emplace_back(label, state);
    }
    if (!replaced) states.emplace_back(label_, state_);
    write_window_states(file_, states);  // a failed write loses only the geometry
  }

 private:
  // The saved state is first fitted to the current monitors. The size is applied only when both
  // sides are positive. A maximised window is moved to its normal position before maximising, so
  // unmaximising returns it there; state_ takes the placed state so its flags are right before the
  // first window-state event.
  void restore(WindowState state) {
    state = place_on_monitors(state, monitor_areas(window_));
    if (state.width > 0 && state.height > 0) {
      gtk_window_resize(window_, static_cast<int>(state.width), static_cast<int>(state.height));
    }
    if (state.maximized) {
      gtk_window_move(window_, state.prev_x, state.prev_y);
      gtk_window_maximize(window_);
    } else {
      gtk_window_move(window_, state.x, state.y);
    }
    gtk_window_set_decorated(window_, state.decorated);
    if (state.fullscreen) gtk_window_fullscreen(window_);
    // A window saved as hidden is shown anyway: this program has no way to show it again.
    state_ = state;
  }

  // Negative sizes become 0. prev_x/prev_y follow x/y here, so while the window is normal they
  // always hold the position to return to after maximising.
  void capture_normal_geometry() {
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(window_, &w, &h);
    gtk_window_get_position(window_, &x, &y);
    state_.width = static_cast<std::uint32_t>(std::max(w, 0));
    state_.height = static_cast<std::uint32_t>(std::max(h, 0));
    state_.x = x;
    state_.y = y;
    state_.prev_x = x;
    state_.prev_y = y;
  }

  // While maximised or fullscreen only the position is tracked and the normal size is kept. FALSE
  // lets other handlers see the event too.
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* self = static_cast<WindowStatePlugin*>(data);
    if (!self->state_.maximized && !self->state_.fullscreen) {
      self->capture_normal_geometry();
    } else {
      gtk_window_get_position(self->window_, &self->state_.x, &self->state_.y);
    }
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<WindowStatePlugin*>(data);
    const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    // On the change into maximised, x/y still hold the normal position: a window at (100, 50) that
    // maximises keeps prev = (100, 50) while later configure events move x/y elsewhere.
    if (maximized && !self->state_.maximized) {
      self->state_.prev_x = self->state_.x;
      self->state_.prev_y = self->state_.y;
    }
    self->state_.maximized = maximized;
    self->state_.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }

  std::filesystem::path file_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  // Every label's state read at window creation, so save() can write back the other windows'
  // entries.
  WindowStates saved_;
  WindowState state_;
};

}  // namespace

std::unique_ptr<Plugin> make_window_state_plugin() { return std::make_unique<WindowStatePlugin>(); }

}  // namespace halvane
