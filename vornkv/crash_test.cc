// Crash safety: a writer process commits in a loop and is killed with SIGKILL at random moments. After
// each kill the file opens, the consistency check passes, and every transaction the writer reported as
// committed is present with its value. VORNKV_CRASH_KILLS sets the number of kills (default 20).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "vornkv/testutil.h"
#include "vornkv/vornkv.h"

extern char** environ;

namespace vornkv {
namespace {

using ostrel::IsOk;
using ostrel::OkStatus;
using ostrel::Status;

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child Spawn(const std::string& db) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string bin = VORNKV_CRASH_WRITER;
  char* argv[] = {bin.data(), const_cast<char*>(db.c_str()), nullptr};
  Child c;
  if (posix_spawn(&c.pid, bin.c_str(), &fa, nullptr, argv, environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  c.out = fds[0];
  ::fcntl(c.out, F_SETFL, O_NONBLOCK);
  return c;
}

// Reads what is available; returns the ids of complete lines.
void Drain(int fd, std::string& buf, int64_t& last) {
  char tmp[4096];
  for (;;) {
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
  }
  size_t pos;
  while ((pos = buf.find('\n')) != std::string::npos) {
    last = std::stoll(buf.substr(0, pos));
    buf.erase(0, pos + 1);
  }
}

std::string ValueFor(uint64_t i) {
  size_t n = (i * 2654435761u) % 9000;
  if (i % 17 == 0) n += 12000;
  return std::string(n, static_cast<char>('a' + i % 26));
}

TEST(Crash, KilledWriterLosesNoCommittedTransaction) {
  int kills = 20;
  if (const char* k = std::getenv("VORNKV_CRASH_KILLS")) kills = std::atoi(k);
  const int seed = ::testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE(fmt::format("seed={}", seed));
  std::mt19937 rng(static_cast<uint32_t>(seed));
  testutil::TempDir dir;
  const std::string path = dir.File("crash.db");
  int64_t committed = -1;  // highest id reported by any writer so far
  int64_t total_reported = 0;
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    Child c = Spawn(path);
    ASSERT_GT(c.pid, 0);
    std::string buf;
    int64_t last = -1;
    // Let it make a few commits, then kill it at a random moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const int64_t target = committed + 1 + static_cast<int64_t>(rng() % 4);
    while (last < target && std::chrono::steady_clock::now() < deadline) {
      Drain(c.out, buf, last);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(c.pid, SIGKILL);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    Drain(c.out, buf, last);
    ::close(c.out);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;
    ASSERT_GE(last, committed) << "writer reported nothing";
    total_reported += last - committed;
    committed = last;

    auto db = Open(path, 0600, nullptr);
    ASSERT_THAT(db, IsOk());
    EXPECT_THAT(testutil::CheckMessages(**db), ::testing::IsEmpty());
    ASSERT_THAT((*db)->View([&](Tx& tx) -> Status {
      Bucket* log = tx.Bucket("log");
      EXPECT_NE(log, nullptr);
      if (log == nullptr) return OkStatus();
      for (int64_t i = 0; i <= committed; ++i) {
        auto v = log->Get(fmt::format("tx{:010}", i));
        if (!v || *v != ValueFor(static_cast<uint64_t>(i))) {
          ADD_FAILURE() << "committed transaction " << i << " missing or wrong";
          break;
        }
      }
      return OkStatus();
    }), IsOk());
  }
  std::printf("crash soak: %d kills, %lld transactions reported committed, all present\n", kills,
              static_cast<long long>(total_reported));
}

}  // namespace
}  // namespace vornkv
