/*
 * Shows a file selected in the desktop's file manager, using a session-bus connection opened only
 * for that request. reveal_in_file_manager connects through session_bus and first calls the
 * freedesktop ShowItems method. Only if that fails does it call the portal's OpenDirectory,
 * passing the file as a descriptor. If both fail, both error texts go into one failure.
 * reveal_recovery_copy first turns the caller's path into a canonical recovery copy with
 * recovery_copy_path, so only such a file reaches the bus. message_of strips the prefix that D-Bus
 * adds to a remote error's message in every failure here.
 */
#include "export/reveal.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <memory>
#include <string>

#include "base/glib_ptr.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "export/file_ops.h"
#include "export/recovery_names.h"
#include "export/save_as.h"

namespace halvane {

namespace {

// Long enough for a file manager that the bus has to start first.
constexpr int REVEAL_TIMEOUT_MS = 25'000;

// A connection of our own rather than the process's shared one: it is closed
// when the reveal is done, and a test's private bus is always the one used.
class BusConnection {
 public:
  explicit BusConnection(GDBusConnection* connection) : connection_(connection) {}
  // Closing explicitly ends the connection even while another reference to the object is still
  // alive; the null check skips a connection that was never set.
  ~BusConnection() {
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }
  BusConnection(BusConnection&&) = default;
  GDBusConnection* get() const { return connection_.get(); }

 private:
  ObjectPtr<GDBusConnection> connection_;
};

std::string message_of(GError* error) {
  // For an error that came from the peer, the stripping removes the "GDBus.Error:<name>: " prefix,
  // so only the peer's own text is reported.
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  return error->message;
}

Outcome<BusConnection> session_bus() {
  GError* raw = nullptr;
  // The address is looked up and a new connection made from it, instead of using the shared one;
  // failure here means no session bus address could be found.
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (!address) {
    ErrorPtr error(raw);
    return fail("the desktop's session bus cannot be reached: " + message_of(error.get()));
  }
  // AUTHENTICATION_CLIENT performs the client side of the handshake, and MESSAGE_BUS_CONNECTION
  // registers with the bus, so well-known names like the file manager can be called; `raw` is
  // still null here, because the failed lookup returned above.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  if (!connection) {
    ErrorPtr error(raw);
    return fail("the desktop's session bus cannot be reached: " + message_of(error.get()));
  }
  return BusConnection(connection);
}

Outcome<Done> show_items(GDBusConnection* bus, const std::filesystem::path& file) {
  GError* raw = nullptr;
  GCharPtr uri(g_filename_to_uri(file.c_str(), nullptr, &raw));
  if (!uri) {
    ErrorPtr error(raw);
    return fail(message_of(error.get()));
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.get());
  // The last argument of ShowItems is a startup id, left empty because no window is involved.
  VariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, REVEAL_TIMEOUT_MS, nullptr, &raw));
  if (!reply) {
    ErrorPtr error(raw);
    return fail(message_of(error.get()));
  }
  return done();
}

Outcome<Done> open_directory(GDBusConnection* bus, const std::filesystem::path& file) {
  // The portal takes the file itself as a descriptor and opens the folder that holds it.
  UniqueFd fd(::open(file.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return last_os_failure();
  ObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
  GError* raw = nullptr;
  // The returned value is the descriptor's index in the list, and that index is what the message
  // carries as its "h" handle.
  const gint handle = g_unix_fd_list_append(fds.get(), fd.get(), &raw);  // keeps a duplicate
  if (handle < 0) {
    ErrorPtr error(raw);
    return fail(message_of(error.get()));
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // The reply is only the portal's request object path, so success means the request was accepted,
  // not that the folder window appeared.
  VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
      "OpenDirectory", g_variant_new("(sha{sv})", "", handle, &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      REVEAL_TIMEOUT_MS, fds.get(), nullptr, nullptr, &raw));
  if (!reply) {
    ErrorPtr error(raw);
    return fail(message_of(error.get()));
  }
  return done();
}

}  // namespace

Status reveal_in_file_manager(const std::filesystem::path& file) {
  // If no bus can be reached, the reveal ends here, before either method is tried.
  HALVANE_TRY(bus, session_bus());
  auto shown = show_items(bus.get(), file);
  if (shown) return done();
  // The fallback reuses the same connection; it runs only when ShowItems failed.
  auto opened = open_directory(bus.get(), file);
  if (opened) return done();
  return fail("the file manager could not show the file: " + shown.error() +
              "; the desktop portal could not open its folder either: " + opened.error());
}

Status reveal_recovery_copy(const AppHandle& app, std::string_view path, FileOps& ops) {
  // The canonical path, not the caller's text, goes to the bus, so a name that merely looks like a
  // recovery copy never gets that far.
  HALVANE_TRY(canonical, recovery_copy_path(ops, recovery_dir(app), path));
  return reveal_in_file_manager(canonical);
}

}  // namespace halvane
