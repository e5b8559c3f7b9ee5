// Revealing a saved recovery copy: a private session bus with stand-ins for
// the desktop's file manager and portal, served on a thread of their own while
// the reveal waits for its answer.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/router.h"
#include "export/command_rows.h"
#include "export/recovery_copy.h"
#include "export/reveal.h"
#include "support/export_support.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

constexpr const char* kFileManagerXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
  </interface></node>)";

constexpr const char* kPortalXml = R"(<node>
  <interface name="org.freedesktop.portal.OpenURI">
    <method name="OpenDirectory">
      <arg type="s" name="parent_window" direction="in"/><arg type="h" name="fd" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
  </interface></node>)";

// The session-bus address the tests change, put back afterwards so other
// suites in the same process keep the desktop they had.
class SavedEnvironment {
 public:
  // Each name is recorded with its value, or with nullopt when it is unset, so that an absent
  // variable can be told apart from an empty one.
  SavedEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  // An unset variable is removed again rather than being set to an empty string.
  ~SavedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"DBUS_SESSION_BUS_ADDRESS"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The desktop side: owns the names it is asked to and records every call.
class StubDesktop {
 public:
  // One record is kept per method call. The fields for the other method are left empty.
  struct Call {
    std::string method;
    std::vector<std::string> uris;
    std::string startup_id;
    std::string fd_target;  // what the descriptor handed to the portal names
  };

  StubDesktop(const std::string& address, bool file_manager, bool portal) {
    // The address is captured by value, so the thread holds its own copy of the string.
    thread_ = std::thread([=, this] { serve(address, file_manager, portal); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~StubDesktop() {
    stop_ = true;
    // Waking the context makes the blocking iteration in serve return, so the loop sees stop_ and
    // ends before join.
    if (context_) g_main_context_wakeup(context_);
    thread_.join();
  }

  // A copy is returned under the lock, because the server thread appends to the list.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void serve(const std::string& address, bool file_manager, bool portal) {
    GMainContext* context = g_main_context_new();
    // Making the new context the thread default means the connection and its method calls are
    // dispatched on this thread.
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    std::vector<guint> registrations;
    if (bus && file_manager) {
      registrations.push_back(expose(bus, kFileManagerXml, "/org/freedesktop/FileManager1"));
      own(bus, "org.freedesktop.FileManager1");
    }
    if (bus && portal) {
      registrations.push_back(expose(bus, kPortalXml, "/org/freedesktop/portal/desktop"));
      own(bus, "org.freedesktop.portal.Desktop");
    }
    {
      // context_ and ready_ are published under the same lock the constructor waits on.
      std::lock_guard lock(mutex_);
      context_ = context;
      ready_ = true;
    }
    ready_cv_.notify_all();
    while (!stop_) g_main_context_iteration(context, TRUE);
    // Objects are unregistered and the connection is closed before it is released. This is
    // possible only when it was made.
    if (bus) {
      for (guint id : registrations) g_dbus_connection_unregister_object(bus, id);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    // Any sources still pending are drained so their callbacks finish on this thread before the
    // context is released.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  guint expose(GDBusConnection* bus, const char* xml, const char* path) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&StubDesktop::on_call, nullptr, nullptr, {}};
    // The first interface in the XML is registered at the path, with this object as user data, so
    // on_call can record into it.
    const guint id = g_dbus_connection_register_object(bus, path, node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    return id;
  }

  static void own(GDBusConnection* bus, const char* name) {
    // Errors are ignored. If the name was not obtained, calls to it simply find no owner.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_pointer) {
    auto* self = static_cast<StubDesktop*>(self_pointer);
    Call call;
    call.method = method;
    if (call.method == "ShowItems") {
      gchar** uris = nullptr;
      const gchar* startup = nullptr;
      // `^as` copies the string array, which is freed below. `&s` borrows the startup id, which is
      // copied before the parameters go away.
      g_variant_get(parameters, "(^as&s)", &uris, &startup);
      for (gchar** uri = uris; uri && *uri; ++uri) call.uris.emplace_back(*uri);
      call.startup_id = startup;
      g_strfreev(uris);
    } else {
      gint32 handle = -1;
      // The `h` argument is an index into the message's descriptor list, not a descriptor itself.
      g_variant_get_child(parameters, 1, "h", &handle);
      GUnixFDList* fds = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
      // The descriptor taken from the list is a separate descriptor that must be closed here.
      const int fd = fds ? g_unix_fd_list_get(fds, handle, nullptr) : -1;
      if (fd >= 0) {
        char target[4096] = {};
        // The /proc link gives the path the descriptor was opened on. readlink does not add a
        // terminator, so only `length` bytes are used.
        const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (length > 0) call.fd_target.assign(target, static_cast<std::size_t>(length));
        close(fd);
      }
    }
    // ShowItems returns no values, while OpenDirectory must return a request object path.
    const bool shown = call.method == "ShowItems";
    {
      // Recorded before the answer, which is what the reveal waits for.
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(call));
    }
    g_dbus_method_invocation_return_value(
        invocation, shown ? nullptr : g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1_1/t"));
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  // This flag is set on the test's thread and read on the server thread, so it is atomic.
  std::atomic<bool> stop_{false};
  // context_ is set under mutex_ before ready_ becomes true.
  GMainContext* context_ = nullptr;
  std::vector<Call> calls_;
};

// A message bus of the test's own, with no service files, so nothing on the
// machine is started by a call to a name that no stand-in owns.
class PrivateBus {
 public:
  PrivateBus() {
    const auto config = dir_.path() / "bus.conf";
    testing::write_file(config,
                        "<busconfig><type>session</type><listen>unix:dir=" + dir_.path().string() +
                            "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    const std::string config_argument = "--config-file=" + config.string();
    GError* error = nullptr;
    // `--print-address=1` writes the address on stdout, which is piped. stderr is discarded.
    process_ = g_subprocess_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &error,
        "dbus-daemon", config_argument.c_str(), "--nofork", "--print-address=1", nullptr);
    if (process_ == nullptr) {
      ADD_FAILURE() << "dbus-daemon did not start: " << error->message;
      g_error_free(error);
      return;
    }
    GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    // The data stream must not close the subprocess's pipe when it is freed.
    g_filter_input_stream_set_close_base_stream(G_FILTER_INPUT_STREAM(lines), FALSE);
    // The first line printed is the bus address. If it never arrives, address_ stays empty and the
    // check below fails.
    gchar* line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
    if (line != nullptr) address_ = line;
    g_free(line);
    g_object_unref(lines);
    EXPECT_FALSE(address_.empty()) << "dbus-daemon printed no address";
  }
  // The daemon is killed and waited for, so no bus process outlives the test.
  ~PrivateBus() {
    if (process_ == nullptr) return;
    g_subprocess_force_exit(process_);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
  }
  const std::string& address() const { return address_; }

 private:
  testing::TempDir dir_;
  GSubprocess* process_ = nullptr;
  std::string address_;
};

// Members are destroyed in reverse order, so the bus and the app go away while the environment
// still points at the private bus. environment_ is restored last.
class Reveal : public ::testing::Test {
 protected:
  // The bus is started while the fixture is being built, so SetUp only has to point the session
  // address at it.
  void SetUp() override { setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1); }

  // A real copy is saved through save_recovery_copy, so the reveal sees a file inside the recovery
  // directory.
  std::filesystem::path saved_copy() {
    auto request =
        testing::raw_request("export_recovery_copy", testing::bytes_of("{}"), {{"x-filename", "shown.json"}});
    auto saved = save_recovery_copy(app_, request);
    EXPECT_TRUE(saved.ok()) << saved.error();
    // When the save fails, an empty path is returned after the failure has been recorded.
    return saved.ok() ? std::filesystem::path(*saved) : std::filesystem::path();
  }

  // The command's answer as a value, or its error text.
  Outcome<nlohmann::json> reveal(const std::string& path) {
    HostContext host = app_.host();
    auto result = CommandTable{exports::command_rows()}.route(
        testing::json_request("export_reveal_copy", {{"path", path}}), host);
    EXPECT_TRUE(result.has_value());
    if (!result) return fail("not routed");
    if (!result->ok()) return result->failure();
    return result->value().value();
  }

  static std::string uri_of(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
  }

  // This member saves the session address before SetUp changes it.
  SavedEnvironment environment_;
  PrivateBus bus_;
  testing::ExportApp app_;
};

TEST_F(Reveal, TheFileManagerShowsTheSavedCopy) {
  const auto saved = saved_copy();
  StubDesktop desktop(bus_.address(), true, true);
  auto result = reveal(saved.string());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->is_null());
  // Exactly one call means the portal is not tried once the file manager has answered.
  const auto calls = desktop.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "ShowItems");
  // The URI is built from the canonical path of the saved copy, and the startup id is empty.
  EXPECT_EQ(calls[0].uris, std::vector<std::string>{uri_of(std::filesystem::canonical(saved))});
  EXPECT_EQ(calls[0].startup_id, "");
}

TEST_F(Reveal, WithoutAFileManagerThePortalOpensTheFolder) {
  const auto saved = saved_copy();
  StubDesktop desktop(bus_.address(), false, true);
  auto result = reveal(saved.string());
  ASSERT_TRUE(result.ok()) << result.error();
  const auto calls = desktop.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "OpenDirectory");
  // The descriptor given to the portal names the saved file itself, as the /proc link shows.
  EXPECT_EQ(calls[0].fd_target, std::filesystem::canonical(saved).string());
}

TEST_F(Reveal, WithNeitherTheTextSaysWhatEachAnswered) {
  const auto saved = saved_copy();
  auto result = reveal(saved.string());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("the file manager could not show the file: ")) << result.error();
  EXPECT_NE(result.error().find("org.freedesktop.FileManager1"), std::string::npos) << result.error();
  // Both failures are reported in one text, the file manager's first, joined by `; `.
  EXPECT_NE(result.error().find("; the desktop portal could not open its folder either: "), std::string::npos);
}

TEST_F(Reveal, OnlySavedCopiesReachTheBus) {
  const auto saved = saved_copy();
  StubDesktop desktop(bus_.address(), true, true);
  // This file sits next to the recovery directory, not inside it.
  const auto outside = saved.parent_path().parent_path() / "outside.json";
  testing::write_file(outside, "{}");
  auto refused = reveal(outside.string());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "only this app's saved recovery copies can be revealed");
  // A dotfile inside the recovery directory is refused by the export path rule, with its text.
  auto dotfile = reveal((saved.parent_path() / ".hidden.json").string());
  ASSERT_FALSE(dotfile.ok());
  EXPECT_EQ(dotfile.error(), "an export cannot be written to a dotfile");
  // Neither refused path produces any call on the bus.
  EXPECT_TRUE(desktop.calls().empty());
}

TEST(RevealWithoutABus, AnswersThatTheBusCannotBeReached) {
  SavedEnvironment environment;
  // The address names a socket that does not exist, so the first attempt to connect fails. The
  // saved environment puts the real address back when the test ends.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halvane-test-bus", 1);
  auto result = reveal_in_file_manager("/tmp/x.json");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("the desktop's session bus cannot be reached: ")) << result.error();
}

}  // namespace
}  // namespace halvane
