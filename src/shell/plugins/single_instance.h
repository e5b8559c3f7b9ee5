#pragma once
// One running instance per user session. The first instance owns
// <identifier>.SingleInstance on the session bus; a later launch hands its
// arguments and working directory to it through ExecuteCallback and ends.

#include <gio/gio.h>

#include <thread>

#include "shell/plugins/plugins.h"

namespace halvane {

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondLaunchCallback callback) : callback_(std::move(callback)) {}
  ~SingleInstancePlugin() override;

  std::string_view name() const override { return "single-instance"; }
  Status initialize(Shell& shell) override;

  // Gives the bus name up, so that a restarted program can own it at once.
  void release();

 private:
  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  void serve(GDBusConnection* connection);

  SecondLaunchCallback callback_;
  Shell* shell_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace halvane
