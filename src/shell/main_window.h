#pragma once
// The one window: a GTK window around a WebKit web view on its own web context,
// with the page scheme, the command scheme, the event script and the
// navigation guard installed. Commands reach it as an AppWindow.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <span>
#include <string>

#include "commands/host_context.h"
#include "config/app_config.h"

namespace halvane {

class ByteChannel;
class Shell;

class MainWindow final : public AppWindow {
 public:
  // The window shows the configuration's default icon from the start.
  MainWindow(Shell& shell, const WindowConfig& config, bool controlled_by_automation);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  WebKitWebContext* context() const { return context_; }
  // Large answers and bodies of the view's commands (byte_channel.h).
  ByteChannel& byte_channel() const { return *bytes_; }

  // Loads the configured page from the page origin.
  void load_page(const std::string& page);
  // Un-minimises, shows and focuses the window.
  void present();

  Status set_icon(std::span<const IconImage> sizes) override;

 private:
  Shell& shell_;
  std::string label_;
  WebKitWebContext* context_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<ByteChannel> bytes_;
};

}  // namespace halvane
