/*
 * Holds the application's single-instance name on a private session-bus connection and serves
 * ExecuteCallback on a thread with its own main context. claim() opens the connection, starts
 * serving, then asks for the name without queueing; when it does not end up owning the name it
 * releases everything again. release() stops the serving thread before giving up the name and
 * closing the connection, and the destructor calls it. A later launch calls hand_over(), which
 * opens a separate connection and calls ExecuteCallback on the owner, whose handler checks the
 * caller's user and passes the arguments and working directory to the Handover.
 */
#include "shell/plugins/single_instance_name.h"

#include <unistd.h>

#include <future>

#include "base/glib_ptr.h"

namespace halvane {

namespace {

// Must match the interface name in the XML below; the XML's "as" and "s" arguments match the
// "(ass)" built in hand_over and the "(^as&s)" read in on_method_call.
constexpr const char* kInterface = "org.SingleInstance.DBus";
constexpr const char* kIntrospection =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'><arg type='as' name='argv' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";
// How long a later launch waits for the owner to answer ExecuteCallback.
constexpr int kForwardTimeoutMs = 25'000;

// RequestName flags and answers of the bus.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;

// Bus object paths allow only letters, digits and underscores between slashes, so dots become
// slashes and dashes underscores: "org.demo.my-app.SingleInstance" becomes
// "/org/demo/my_app/SingleInstance".
std::string path_of(const std::string& name) {
  std::string path = "/" + name;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

// D-Bus strings must be valid UTF-8; invalid bytes are replaced, and the result is copied into the
// std::string before the GLib buffer is freed.
std::string to_text(const std::string& bytes) {
  GCharPtr valid(g_utf8_make_valid(bytes.c_str(), static_cast<gssize>(bytes.size())));
  return valid.get();
}

// A fresh connection rather than the shared one, so closing it in release() touches nothing else;
// the flags make it authenticate and register with the bus. Returns null with `error` set on
// failure.
GDBusConnection* open_session_bus(GError** error) {
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error));
  if (!address) return nullptr;
  return g_dbus_connection_new_for_address_sync(address.get(),
                                                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                nullptr, nullptr, error);
}

// The caller must run as this user.
bool same_user(GDBusConnection* connection, const gchar* sender) {
  VariantPtr answer(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
      g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  // A failed query counts as a different user, so the call is refused.
  if (!answer) return false;
  guint32 uid = 0;
  g_variant_get(answer.get(), "(u)", &uid);
  return uid == getuid();
}

std::string working_directory() {
  GCharPtr cwd(g_get_current_dir());
  // g_get_current_dir answers "/" when the folder cannot be read; only a real
  // answer from getcwd counts.
  char buffer[4096];
  const bool readable = getcwd(buffer, sizeof buffer) != nullptr;
  // An unreadable folder gives an empty string rather than "/".
  return readable ? to_text(cwd.get()) : "";
}

}  // namespace

// Identifier "org.demo.app" gives bus name "org.demo.app.SingleInstance" and object path
// "/org/demo/app/SingleInstance".
SingleInstanceName::SingleInstanceName(std::string identifier, Handover handover)
    : bus_name_(identifier + ".SingleInstance"), object_path_(path_of(bus_name_)), handover_(std::move(handover)) {}

SingleInstanceName::~SingleInstanceName() { release(); }

// Runs on the serving thread. Only ExecuteCallback from a caller of the same Unix user is
// accepted.
void SingleInstanceName::on_method_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                        gpointer data) {
  auto* self = static_cast<SingleInstanceName*>(data);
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
  // "^as" yields a newly allocated string array, freed below once copied; "&s" borrows from
  // `parameters`, so it is copied into `directory` before the reply.
  g_variant_get(parameters, "(^as&s)", &argv, &cwd);
  std::vector<std::string> args;
  for (gchar** arg = argv; arg != nullptr && *arg != nullptr; ++arg) args.emplace_back(*arg);
  const std::string directory = cwd != nullptr ? cwd : "";
  g_strfreev(argv);
  // Answer first: the other launch must not wait on this instance's main loop.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (self->handover_) self->handover_(args, directory);
}

// Makes the new context the thread's default before registering, so the object's method calls are
// dispatched to this thread's loop and not the main one. The caller blocks until registration has
// been tried, which also keeps `registered` alive for as long as the thread uses it.
void SingleInstanceName::serve(GDBusConnection* connection) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<bool> registered;
  thread_ = std::thread([this, connection, &registered] {
    g_main_context_push_thread_default(context_);
    static const GDBusInterfaceVTable vtable{on_method_call, nullptr, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    const guint id = g_dbus_connection_register_object(connection, object_path_.c_str(), node->interfaces[0], &vtable,
                                                       this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    registered.set_value(id != 0);
    g_main_loop_run(loop_);
    // Unregistered on the same thread once stop_serving() quits the loop.
    if (id != 0) g_dbus_connection_unregister_object(connection, id);
    g_main_context_pop_thread_default(context_);
  });
  registered.get_future().wait();
}

// Returns owned at once when a connection is already held. Otherwise: open the bus, serve, then
// request the name. A failed request counts as no_bus and any answer but primary owner as taken;
// both release the connection and thread again, so only an owned claim keeps them.
SingleInstanceName::Claim SingleInstanceName::claim() {
  if (connection_ != nullptr) return Claim::owned;
  GError* raw_error = nullptr;
  GDBusConnection* connection = open_session_bus(&raw_error);
  ErrorPtr no_bus(raw_error);
  if (connection == nullptr) return Claim::no_bus;
  // Served before the name is asked for, so a launch that finds the name
  // finds the method too.
  serve(connection);
  connection_ = connection;
  VariantPtr answer(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", bus_name_.c_str(), kDoNotQueue),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  if (!answer) {
    release();
    return Claim::no_bus;
  }
  guint32 result = 0;
  g_variant_get(answer.get(), "(u)", &result);
  if (result == kPrimaryOwner) return Claim::owned;
  release();
  return Claim::taken;
}

// The loop is quit and the thread joined before the loop and context are freed, since the thread
// still uses both until it ends. Calling it twice is a no-op.
void SingleInstanceName::stop_serving() {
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
}

void SingleInstanceName::release() {
  // Serving stops first, so no handover runs while the name is being given up; a second call finds
  // connection_ null and does nothing.
  stop_serving();
  if (connection_ != nullptr) {
    // Released by name first: its answer means the bus has let go, while a
    // closed connection is only noticed by the bus some time later.
    VariantPtr(g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", bus_name_.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }
}

// Uses a connection of its own, since connection_ is released after a taken claim. NO_AUTO_START
// keeps the bus from starting a service for the name, so an absent owner makes the call fail; a
// null reply type accepts any answer. Arguments are made valid UTF-8 first.
Status SingleInstanceName::hand_over(const std::vector<std::string>& argv) const {
  GError* raw_error = nullptr;
  ObjectPtr<GDBusConnection> plain(open_session_bus(&raw_error));
  if (!plain) return fail(message_or(ErrorPtr(raw_error), "unknown error"));
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (const auto& arg : argv) g_variant_builder_add(&args, "s", to_text(arg).c_str());
  const std::string cwd = working_directory();
  VariantPtr forwarded(g_dbus_connection_call_sync(plain.get(), bus_name_.c_str(), object_path_.c_str(), kInterface,
                                                   "ExecuteCallback", g_variant_new("(ass)", &args, cwd.c_str()),
                                                   nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kForwardTimeoutMs, nullptr,
                                                   &raw_error));
  ErrorPtr not_forwarded(raw_error);
  if (!forwarded) return fail(message_or(not_forwarded, "unknown error"));
  return done();
}

}  // namespace halvane
