#pragma once
// The single-instance name on the session bus, <identifier>.SingleInstance,
// on a private connection of its own (releasing the name is closing it),
// with ExecuteCallback served on a thread and main context of its own, so a
// busy main loop never makes a second launch wait.

#include <gio/gio.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/outcome.h"

namespace halvane {

class SingleInstanceName {
 public:
  // Called on the serving thread with another launch's arguments and working directory.
  using Handover = std::function<void(const std::vector<std::string>& argv, const std::string& cwd)>;

  SingleInstanceName(std::string identifier, Handover handover);
  ~SingleInstanceName();
  SingleInstanceName(const SingleInstanceName&) = delete;
  SingleInstanceName& operator=(const SingleInstanceName&) = delete;

  enum class Claim { owned, taken, no_bus };
  // Asks for the name without queueing or replacing; serves ExecuteCallback
  // while it is owned.
  Claim claim();
  // Gives the name up and closes the connection (for a restart, or when taken).
  void release();
  bool owned() const { return connection_ != nullptr; }

  // A later launch: hands `argv` and the working directory to the owner.
  Status hand_over(const std::vector<std::string>& argv) const;

  const std::string& bus_name() const { return bus_name_; }
  const std::string& object_path() const { return object_path_; }

 private:
  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  void serve(GDBusConnection* connection);
  void stop_serving();

  std::string bus_name_;
  std::string object_path_;
  Handover handover_;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace halvane
