// A restart gives up the single-instance name for the new process; one whose
// program does not start takes it back. On the session bus of
// scripts/with-test-keyring, under a name of this process alone.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "shell/plugins/restart.h"
#include "shell/plugins/single_instance_name.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

// Tests start_replacement on a real session bus. A SingleInstanceName is claimed under an
// identifier made unique by this process's id, and then a small script is started as its
// replacement. has_owner asks the bus daemon's NameHasOwner method whether the name is held, and
// reports false if that call fails. When the script starts, the name must end up released. When
// the script's interpreter is missing, the start fails and the name is held again, so a second
// SingleInstanceName finds it taken and hands its arguments to the first one's callback.
bool has_owner(const std::string& name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  gboolean owned = FALSE;
  if (answer != nullptr) {
    g_variant_get(answer, "(b)", &owned);
    g_variant_unref(answer);
  }
  g_object_unref(bus);
  return owned;
}

TEST(Restart, AStartThatFailsTakesTheSingleInstanceNameBack) {
  // Without a session bus address the test is skipped rather than failed.
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string program;  // its text; mode 0755
    bool started;
  };
  const std::vector<Case> cases{
      {"interpreter missing", "#!/halvane/no/such/interpreter\n", false},
      {"starts", "#!/bin/sh\nexit 0\n", true},
  };
  // The process id suffix keeps parallel test runs from competing for the same bus name.
  const std::string identifier = "com.halvane.test.restart" + std::to_string(::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = dir.path() / "program";
    testing::write_file(program, c.program);
    // Making the script executable ensures the failing case fails only because of its interpreter
    // line.
    fs::permissions(program, fs::perms(0755));
    std::atomic<int> handed{0};
    // handed counts calls of the hand-over callback; it is atomic because the polling loop below
    // reads it while the callback increments it.
    SingleInstanceName name(identifier, [&](const std::vector<std::string>&, const std::string&) { ++handed; });
    ASSERT_EQ(name.claim(), SingleInstanceName::Claim::owned);

    const Status started = start_replacement(program.string(), &name);

    // A Status converts to true on success; the error text is streamed only when it is false.
    EXPECT_EQ(static_cast<bool>(started), c.started) << (started ? "" : started.error());
    EXPECT_EQ(has_owner(name.bus_name()), !c.started);
    EXPECT_EQ(name.owned(), !c.started);
    if (!c.started) {
      EXPECT_NE(started.error().find("cannot restart " + program.string()), std::string::npos) << started.error();
      // A later launch still finds this instance and hands itself over.
      SingleInstanceName later(identifier, nullptr);
      EXPECT_EQ(later.claim(), SingleInstanceName::Claim::taken);
      ASSERT_TRUE(later.hand_over({"halvane_desktop", "halvane://auth?token=x"}));
      // Polls at most 200 times at 10 ms, about two seconds, and stops as soon as the callback has
      // fired once.
      for (int i = 0; i < 200 && handed == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(handed, 1);
    }
  }
}

}  // namespace
}  // namespace halvane
