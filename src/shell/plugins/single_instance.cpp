#include "shell/plugins/single_instance.h"

#include <unistd.h>

#include <cstdlib>
#include <future>

#include "config/app_config.h"
#include "shell/shell.h"

namespace halvane {

namespace {

constexpr const char* kInterface = "org.SingleInstance.DBus";
constexpr const char* kIntrospection =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'><arg type='as' name='argv' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";
constexpr int kForwardTimeoutMs = 25'000;

// RequestName flags and answers of the bus.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;

std::string bus_name(const std::string& identifier) { return identifier + ".SingleInstance"; }

std::string object_path(const std::string& name) {
  std::string path = "/" + name;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

std::string to_text(const std::string& bytes) {
  gchar* valid = g_utf8_make_valid(bytes.c_str(), static_cast<gssize>(bytes.size()));
  std::string text = valid;
  g_free(valid);
  return text;
}

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// A private connection, so that releasing the name is closing it.
GDBusConnection* open_session_bus(GError** error) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (address == nullptr) return nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  g_free(address);
  return connection;
}

// The caller must run as this user.
bool same_user(GDBusConnection* connection, const gchar* sender) {
  GVariant* answer = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetConnectionUnixUser",
                                                 g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (answer == nullptr) return false;
  guint32 uid = 0;
  g_variant_get(answer, "(u)", &uid);
  g_variant_unref(answer);
  return uid == getuid();
}

std::string working_directory() {
  gchar* cwd = g_get_current_dir();
  // g_get_current_dir answers "/" when the folder cannot be read; only a real
  // answer from getcwd counts.
  char buffer[4096];
  const bool readable = getcwd(buffer, sizeof buffer) != nullptr;
  std::string text = readable ? to_text(cwd) : "";
  g_free(cwd);
  return text;
}

}  // namespace

SingleInstancePlugin::~SingleInstancePlugin() { release(); }

void SingleInstancePlugin::on_method_call(GDBusConnection* connection, const gchar* sender, const gchar*,
                                          const gchar*, const gchar* method, GVariant* parameters,
                                          GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<SingleInstancePlugin*>(data);
  if (g_strcmp0(method, "ExecuteCallback") != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no such method");
    return;
  }
  if (!same_user(connection, sender)) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                          "only the same user may hand over a launch");
    return;
  }
  gchar** argv = nullptr;
  const gchar* cwd = nullptr;
  g_variant_get(parameters, "(^as&s)", &argv, &cwd);
  std::vector<std::string> args;
  for (gchar** arg = argv; arg != nullptr && *arg != nullptr; ++arg) args.emplace_back(*arg);
  const std::string directory = cwd != nullptr ? cwd : "";
  g_strfreev(argv);
  // Answer first: the other launch must not wait on this instance's main loop.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (self->callback_) self->callback_(*self->shell_, args, directory);
}

void SingleInstancePlugin::serve(GDBusConnection* connection) {
  // Method calls are answered on this plug-in's own thread and main context.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<bool> registered;
  thread_ = std::thread([this, connection, &registered] {
    g_main_context_push_thread_default(context_);
    static const GDBusInterfaceVTable vtable{on_method_call, nullptr, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    const std::string path = object_path(bus_name(shell_->config().identifier));
    const guint id = g_dbus_connection_register_object(connection, path.c_str(), node->interfaces[0], &vtable,
                                                       this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    registered.set_value(id != 0);
    g_main_loop_run(loop_);
    if (id != 0) g_dbus_connection_unregister_object(connection, id);
    g_main_context_pop_thread_default(context_);
  });
  registered.get_future().wait();
}

Status SingleInstancePlugin::initialize(Shell& shell) {
  shell_ = &shell;
  GError* error = nullptr;
  GDBusConnection* connection = open_session_bus(&error);
  if (connection == nullptr) {
    // No usable session bus: an ordinary instance, without protection.
    if (error != nullptr) g_error_free(error);
    return done();
  }
  const std::string name = bus_name(shell.config().identifier);
  serve(connection);
  GVariant* answer = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "RequestName",
                                                 g_variant_new("(su)", name.c_str(), kDoNotQueue),
                                                 G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 result = 0;
  if (answer != nullptr) {
    g_variant_get(answer, "(u)", &result);
    g_variant_unref(answer);
  }
  connection_ = connection;
  if (answer == nullptr) {
    release();
    g_error_free(error);
    return done();
  }
  if (result == kPrimaryOwner) return done();

  // Someone else is the first instance: hand this launch over and end.
  release();
  GDBusConnection* plain = open_session_bus(&error);
  if (plain == nullptr) return fail(take_error(error));
  GVariantBuilder argv;
  g_variant_builder_init(&argv, G_VARIANT_TYPE("as"));
  for (const auto& arg : shell.args()) g_variant_builder_add(&argv, "s", to_text(arg).c_str());
  const std::string cwd = working_directory();
  GVariant* forwarded = g_dbus_connection_call_sync(
      plain, name.c_str(), object_path(name).c_str(), kInterface, "ExecuteCallback",
      g_variant_new("(ass)", &argv, cwd.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kForwardTimeoutMs,
      nullptr, &error);
  g_object_unref(plain);
  if (forwarded == nullptr) return fail("failed to forward arguments to the running instance: " + take_error(error));
  g_variant_unref(forwarded);
  std::exit(0);
}

void SingleInstancePlugin::release() {
  if (loop_ != nullptr) {
    g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }
  if (context_ != nullptr) {
    g_main_context_unref(context_);
    context_ = nullptr;
  }
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }
}

std::unique_ptr<Plugin> make_single_instance_plugin(SecondLaunchCallback on_second_launch) {
  return std::make_unique<SingleInstancePlugin>(std::move(on_second_launch));
}

}  // namespace halvane
