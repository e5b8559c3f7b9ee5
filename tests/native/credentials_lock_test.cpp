// CREDENTIAL_LOCK and its poisoned state. The process-wide lock is poisoned
// only inside a child process (a death test), so the other suites of this
// runner keep a sound one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "credentials/credential_lock.h"
#include "credentials/credential_store.h"
#include "support/temp_dir.h"

namespace halvane::credentials {
namespace {

namespace fs = std::filesystem;

TEST(CredentialLock, AnEscapingFailurePoisonsAnErrorReturnDoesNot) {
  CredentialLock lock;
  auto refused = lock.run([]() -> Status { return fail("ordinary failure"); });
  EXPECT_EQ(refused.error(), "ordinary failure");
  EXPECT_FALSE(lock.poisoned());
  EXPECT_TRUE(lock.run([]() -> Status { return done(); }).ok());

  auto thrown = lock.run([]() -> Status { throw std::runtime_error("broken half-way"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error(), kLockFailed);
  EXPECT_TRUE(lock.poisoned());

  bool ran = false;
  auto later = lock.run([&]() -> Outcome<int> {
    ran = true;
    return 1;
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), kLockFailed);
}

// What the child answers after poisoning the real lock: every command must
// refuse without touching the store or the legacy file.
std::string answers_after_poisoning() {
  testing::TempDir dir;
  fs::path legacy = dir.path() / "credentials.json";
  std::ofstream(legacy) << R"({"a":"1"})";
  CredentialPlace place{"com.halvane.desktop.credentials", dir.path()};

  auto poisoning = CREDENTIAL_LOCK.run([]() -> Status { throw std::bad_alloc(); });
  std::string answers = "poisoning=" + poisoning.error();
  answers += ";load=" + credentials_load(place).error();
  answers += ";set=" + credential_set(place, "k", "v").error();
  answers += ";delete=" + credential_delete(place, "k").error();
  std::ifstream in(legacy);
  answers += ";legacy=" + std::string(std::istreambuf_iterator<char>(in), {});
  return answers;
}

[[noreturn]] void poison_then_run_every_command() {
  const std::string answers = answers_after_poisoning();
  const std::string lock = kLockFailed;
  const std::string expected =
      "poisoning=" + lock + ";load=" + lock + ";set=" + lock + ";delete=" + lock + R"(;legacy={"a":"1"})";
  std::cerr << answers << std::endl;
  std::exit(answers == expected ? 0 : 1);
}

TEST(CredentialLockDeathTest, PoisonedLockRefusesEveryLaterCommand) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(poison_then_run_every_command(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvane::credentials
