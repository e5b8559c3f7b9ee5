// A keyring that never answers: the credential commands give up within their
// bound, answer why, and the next command works. Against the private bus of
// scripts/with-test-keyring: a stand-in that owns the service's name and
// answers no call, and gnome-keyring itself with a locked collection whose
// unlock prompt nobody answers (a stand-in prompter takes it and shows
// nothing).
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "credentials/credential_store.h"
#include "support/fake_app.h"
#include "support/test_keyring.h"

namespace halvane::credentials {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kService = "com.halvane.desktop.credentials";
// Short for the tests; the commands' own is kKeyringWait.
constexpr std::chrono::seconds kBound{2};
// What the bound may be overrun by on a slow machine.
constexpr auto kMargin = 5s;

// The prompter gnome-keyring asks to show an unlock prompt: it takes the
// prompt and never answers it, as a prompt left open on the desktop.
constexpr const char* kPrompterXml = R"(<node>
  <interface name="org.gnome.keyring.internal.Prompter">
    <method name="BeginPrompting"><arg type="o" direction="in"/></method>
    <method name="PerformPrompt">
      <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="s" direction="in"/>
    </method>
    <method name="StopPrompting"><arg type="o" direction="in"/></method>
  </interface></node>)";

// A name on the session bus, served on a thread of its own while the command
// under test waits. Silent: no call is ever answered. Prompter: it takes
// gnome-keyring's prompts and leaves them open, as a person away from the
// desktop would; when it goes, it cancels them as that person would, so the
// keyring is left with no prompt in progress.
class BusStub {
 public:
  enum class Role { silent, prompter };

  BusStub(std::string name, Role role) : role_(role) {
    thread_ = std::thread([this, name] { serve(name); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~BusStub() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    if (context_) g_main_context_wakeup(context_);
    thread_.join();
  }

  bool owns_name() const { return owned_; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static constexpr auto kQuiet = 1s;  // no prompt for this long: the keyring is done
  static constexpr auto kLongestGoodbye = 5s;

  void serve(const std::string& name) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = address == nullptr ? nullptr
                              : g_dbus_connection_new_for_address_sync(
                                    address,
                                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, nullptr, nullptr);
    g_free(address);
    guint registration = 0;
    guint filter = 0;
    if (bus_ != nullptr) {
      if (role_ == Role::prompter) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPrompterXml, nullptr);
        static const GDBusInterfaceVTable vtable = {&BusStub::answer, nullptr, nullptr, {}};
        registration = g_dbus_connection_register_object(bus_, "/org/gnome/keyring/Prompter", node->interfaces[0],
                                                         &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
      } else {
        filter = g_dbus_connection_add_filter(bus_, &BusStub::swallow, this, nullptr);
      }
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned_ = result == 1;  // the primary owner
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) break;
      }
      g_main_context_iteration(context_, TRUE);
    }
    say_goodbye();
    if (bus_ != nullptr) {
      if (registration != 0) g_dbus_connection_unregister_object(bus_, registration);
      if (filter != 0) g_dbus_connection_remove_filter(bus_, filter);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  // Cancels the open prompt and every one the keyring had queued behind it.
  void say_goodbye() {
    if (role_ != Role::prompter || bus_ == nullptr) return;
    refusing_ = true;
    if (!open_prompt_.first.empty()) reply(open_prompt_.first, open_prompt_.second, "no");
    const auto started = Clock::now();
    last_prompt_ = started;
    while (Clock::now() - last_prompt_ < kQuiet && Clock::now() - started < kLongestGoodbye) {
      GSource* timer = g_timeout_source_new(50);
      g_source_set_callback(
          timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(timer, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
  }

  // "" is ready for the prompt, "no" is the cancel button.
  void reply(const std::string& sender, const std::string& callback, const char* answer) {
    g_dbus_connection_call(bus_, sender.c_str(), callback.c_str(), "org.gnome.keyring.internal.Prompter.Callback",
                           "PromptReady", g_variant_new_parsed("(%s, @a{sv} {}, '')", answer), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  void record(const char* method) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(method != nullptr ? method : "");
  }

  // Runs on the stub's thread.
  static void answer(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<BusStub*>(data);
    self->record(method);
    self->last_prompt_ = Clock::now();
    const gchar* callback = nullptr;
    g_variant_get_child(parameters, 0, "&o", &callback);
    const std::string prompt = callback;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string_view name = method;
    if (name == "BeginPrompting") {
      self->reply(sender, prompt, "");
    } else if (name == "PerformPrompt") {
      if (self->refusing_) {
        self->reply(sender, prompt, "no");
      } else {
        self->open_prompt_ = {sender, prompt};
      }
    }
  }

  // Runs on GDBus's own thread: calls to us vanish before anything answers them.
  static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    static_cast<BusStub*>(self)->record(g_dbus_message_get_member(message));
    g_object_unref(message);
    return nullptr;
  }

  Role role_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  bool stop_ = false;
  bool owned_ = false;
  std::vector<std::string> calls_;
  // The stub thread's own.
  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool refusing_ = false;
  std::pair<std::string, std::string> open_prompt_;  // sender, callback
  Clock::time_point last_prompt_ = Clock::now();
};

class CredentialWait : public testing::RecordTest {
 protected:
  CredentialWait() : RecordTest(kService) {}
  void TearDown() override {
    unsetenv("SECRET_SERVICE_BUS_NAME");
    secret_service_disconnect();
    RecordTest::TearDown();
  }

  CredentialPlace place(std::chrono::seconds bound = kBound) const {
    return {service_name_for(app_.identifier()), app_.data_dir(), bound};
  }

  // Every command, each within the bound and the margin.
  std::vector<std::string> every_command_answer() {
    std::vector<std::string> answers;
    const auto timed = [&](auto&& command) {
      const auto started = Clock::now();
      auto result = command();
      EXPECT_LT(Clock::now() - started, kBound + kMargin) << "the command waited past its bound";
      answers.push_back(result ? std::string("ok") : result.error());
    };
    timed([&] { return credentials_load(place()); });
    timed([&] { return credential_set(place(), "k", "v"); });
    timed([&] { return credential_delete(place(), "k"); });
    return answers;
  }

  testing::FakeApp app_;
};

TEST_F(CredentialWait, AServiceThatNeverAnswersIsGivenUpAtTheBound) {
  ASSERT_TRUE(credential_set(place(), "s", "1").ok());
  {
    BusStub silent("com.halvane.test.SilentSecrets", BusStub::Role::silent);
    ASSERT_TRUE(silent.owns_name());
    // libsecret finds the service under this name; its shared connection to
    // the real one is dropped first.
    setenv("SECRET_SERVICE_BUS_NAME", "com.halvane.test.SilentSecrets", 1);
    secret_service_disconnect();
    EXPECT_EQ(every_command_answer(),
              std::vector<std::string>(3, "The OS credential store did not answer within 2 s; nothing was changed"));
    EXPECT_FALSE(silent.calls().empty());
  }
  // The next command, with the service back, works and finds the record as it was.
  unsetenv("SECRET_SERVICE_BUS_NAME");
  secret_service_disconnect();
  EXPECT_FALSE(CREDENTIAL_LOCK.poisoned());
  auto load = credentials_load(place());
  ASSERT_TRUE(load.ok()) << load.error();
  EXPECT_EQ(*load, (CredentialMap{{"s", "1"}}));
}

TEST_F(CredentialWait, AnUnlockPromptNobodyAnswersIsLeftOpenAndTheCommandsAnswerAtTheBound) {
  ASSERT_TRUE(credential_set(place(), "s", "1").ok());
  testing::lock_default_collection();
  {
    BusStub prompter("org.gnome.keyring.SystemPrompter", BusStub::Role::prompter);
    ASSERT_TRUE(prompter.owns_name());
    EXPECT_EQ(every_command_answer(),
              std::vector<std::string>(3, "The OS credential store did not answer within 2 s; nothing was changed"));
    // The prompt stays for the user: dismissing it would bring gnome-keyring down.
    const auto calls = prompter.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "PerformPrompt"), calls.end()) << "the keyring showed a prompt";
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "StopPrompting"), calls.end()) << "the prompt was taken away";
    // The later commands waited for it rather than queue prompts of their own.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "BeginPrompting"), 1);
  }
  testing::unlock_default_collection();
  auto load = credentials_load(place());
  ASSERT_TRUE(load.ok()) << load.error();
  EXPECT_EQ(*load, (CredentialMap{{"s", "1"}}));
}

TEST_F(CredentialWait, AWriteThatWouldCreateTheRecordBehindAnOpenPromptChangesNothing) {
  testing::lock_default_collection();
  BusStub prompter("org.gnome.keyring.SystemPrompter", BusStub::Role::prompter);
  ASSERT_TRUE(prompter.owns_name());
  const auto started = Clock::now();
  auto set = credential_set(place(), "k", "v");
  EXPECT_LT(Clock::now() - started, kBound + kMargin);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "The OS credential store did not answer within 2 s; nothing was changed");
  testing::unlock_default_collection();
  EXPECT_TRUE(testing::record_items(kService).empty());
}

TEST(KeyringTimeoutText, SaysWhetherAChangeMayHaveBeenStored) {
  EXPECT_EQ(keyring_timed_out(kKeyringWait, false),
            "The OS credential store did not answer within 30 s; nothing was changed");
  EXPECT_EQ(keyring_timed_out(kKeyringWait, true),
            "The OS credential store did not answer within 30 s; the change may not have been stored");
}

}  // namespace
}  // namespace halvane::credentials
