// The workspace database under several processes: commits killed at random
// moments, and two writers racing with the same counter.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <random>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include "sqlite/workspace_database.h"
#include "support/sqlite_fixture.h"

namespace halvane::testing {
namespace {

const char* const kId = "flat_v1_crash";

// A pipe whose ends close themselves.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
    read_end = ends[0];
    write_end = ends[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_end >= 0) close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) close(write_end);
    write_end = -1;
  }
};

bool write_value(int fd, std::int64_t value) {
  return write(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

bool read_value(int fd, std::int64_t& value) {
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&value);
  while (got < sizeof value) {
    ssize_t n = read(fd, bytes + got, sizeof value - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Runs `body` in a child process, which ends with _exit when it returns.
pid_t spawn(const std::function<void()>& body) {
  pid_t child = fork();
  if (child == 0) {
    body();
    _exit(0);
  }
  return child;
}

// A write reads its value where it stands, as in a request: `value` holds it.
std::vector<sqlite::WorkspaceWrite> put_counter_key(std::int64_t n, json& value) {
  value = n;
  sqlite::WorkspaceWrite write;
  write.bucket = "records";
  write.key = std::to_string(n);
  write.value = &value;
  return {write};
}

class SqliteWorkspaceProcesses : public SqliteTest {
 protected:
  json read_all() { return ok("desktop_workspace_read", json{{"userId", kId}, {"buckets", json::array({"records"})}}); }
};

// Commit n puts the key n; the child reports every counter it had confirmed.
// After each kill the file is intact, the counter is the last confirmed one or
// the one after it, and the entries are exactly those of the counted commits.
TEST_F(SqliteWorkspaceProcesses, CommitsKilledAtRandomMomentsLoseNothingConfirmed) {
  constexpr int kRounds = 60;
  constexpr std::int64_t kCommitsPerChildAtMost = 100'000;  // the child stops by itself
  std::mt19937 random(7'340'033);
  std::int64_t confirmed = 0;
  int rounds_with_commits = 0;
  // Made here, so that a child killed before its first command finds it too.
  ASSERT_TRUE(sqlite::workspace_read(data_dir(), kId, {}, std::nullopt));

  for (int round = 0; round < kRounds; ++round) {
    Pipe reports;
    pid_t child = spawn([&] {
      reports.close_read();
      auto start = sqlite::workspace_read(data_dir(), kId, {}, std::nullopt);
      if (!start) _exit(2);
      std::int64_t counter = json::parse(*start)["counter"].get<std::int64_t>();
      json value;
      for (std::int64_t i = 0; i < kCommitsPerChildAtMost; ++i) {
        auto next = sqlite::workspace_commit(data_dir(), kId, counter, put_counter_key(counter + 1, value));
        if (!next) _exit(3);
        counter = (*next)["counter"].get<std::int64_t>();
        if (!write_value(reports.write_end, counter)) _exit(4);
      }
    });
    ASSERT_GT(child, 0);
    reports.close_write();
    std::int64_t before = confirmed;
    std::int64_t value = 0;
    // Every other round the moment is counted from the first confirmed
    // commit, so that kills land among commits however slow the machine is.
    if (round % 2 == 1 && read_value(reports.read_end, value)) confirmed = value;
    usleep(std::uniform_int_distribution<int>(1'000, 40'000)(random));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the child ended by itself, status " << status;
    while (read_value(reports.read_end, value)) confirmed = value;
    if (confirmed > before) ++rounds_with_commits;

    RawDb look(db(kId));
    ASSERT_EQ(look.text("PRAGMA integrity_check"), "ok") << "round " << round;
    json answer = read_all();
    std::int64_t counter = answer["counter"].get<std::int64_t>();
    ASSERT_TRUE(counter == confirmed || counter == confirmed + 1)
        << "round " << round << ": counter " << counter << ", last confirmed " << confirmed;
    const json& entries = answer["buckets"]["records"];
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(counter)) << "round " << round;
    std::set<std::int64_t> keys;
    for (const auto& entry : entries) {
      std::int64_t key = std::stoll(entry["key"].get<std::string>());
      EXPECT_EQ(entry["value"], key);
      keys.insert(key);
    }
    ASSERT_EQ(keys.size(), entries.size());
    if (!keys.empty()) {
      EXPECT_EQ(*keys.begin(), 1);
      EXPECT_EQ(*keys.rbegin(), counter);
    }
    confirmed = counter;  // a commit that landed without its report counts from now on
  }
  EXPECT_GT(rounds_with_commits, 0);
}

// Two processes read the same counter and then commit at once, round after
// round: exactly one of each pair lands, the other answers
// "workspace_conflict", and every landed write is kept.
TEST_F(SqliteWorkspaceProcesses, WritersWithTheSameCounterConflictAndLoseNothing) {
  constexpr int kRounds = 25;
  ASSERT_TRUE(sqlite::workspace_read(data_dir(), kId, {}, std::nullopt));

  struct Writer {
    Pipe to_parent;
    Pipe to_child;
    pid_t pid = -1;
  };
  Writer writers[2];
  for (int w = 0; w < 2; ++w) {
    Writer& me = writers[w];
    me.pid = spawn([&, w] {
      me.to_parent.close_read();
      me.to_child.close_write();
      for (int round = 0; round < kRounds; ++round) {
        auto seen = sqlite::workspace_read(data_dir(), kId, {}, std::nullopt);
        std::int64_t counter = seen ? json::parse(*seen)["counter"].get<std::int64_t>() : -1;
        std::int64_t go = 0;
        if (!write_value(me.to_parent.write_end, counter) || !read_value(me.to_child.read_end, go)) _exit(2);
        sqlite::WorkspaceWrite write;
        write.bucket = "records";
        write.key = std::to_string(w) + "-" + std::to_string(round);
        const json value = round;
        write.value = &value;
        auto result = sqlite::workspace_commit(data_dir(), kId, counter, {write});
        // 1: landed, 0: conflict, -1: any other failure.
        std::int64_t outcome = result ? 1 : result.error() == "workspace_conflict" ? 0 : -1;
        if (!write_value(me.to_parent.write_end, outcome)) _exit(3);
      }
    });
    ASSERT_GT(me.pid, 0);
    me.to_parent.close_write();
    me.to_child.close_read();
  }

  std::set<std::string> landed;
  for (int round = 0; round < kRounds; ++round) {
    std::int64_t seen[2];
    for (int w = 0; w < 2; ++w) ASSERT_TRUE(read_value(writers[w].to_parent.read_end, seen[w]));
    ASSERT_EQ(seen[0], seen[1]) << "round " << round;
    ASSERT_EQ(seen[0], round) << "round " << round;
    for (auto& writer : writers) ASSERT_TRUE(write_value(writer.to_child.write_end, 1));
    std::int64_t outcome[2];
    for (int w = 0; w < 2; ++w) ASSERT_TRUE(read_value(writers[w].to_parent.read_end, outcome[w]));
    ASSERT_EQ(outcome[0] + outcome[1], 1) << "round " << round << ": " << outcome[0] << ", " << outcome[1];
    landed.insert(std::to_string(outcome[0] == 1 ? 0 : 1) + "-" + std::to_string(round));
  }
  for (auto& writer : writers) {
    int status = 0;
    waitpid(writer.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  json answer = read_all();
  EXPECT_EQ(answer["counter"], kRounds);
  std::set<std::string> stored;
  for (const auto& entry : answer["buckets"]["records"]) stored.insert(entry["key"].get<std::string>());
  EXPECT_EQ(stored, landed);
}

}  // namespace
}  // namespace halvane::testing
