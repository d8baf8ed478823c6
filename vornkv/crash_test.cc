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
#include <map>
#include <random>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "vornkv/db_impl.h"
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

// spill: the writer writes each transaction's changes out once they hold a few KiB, before the commit.
Child Spawn(const std::string& db, bool spill) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string bin = VORNKV_CRASH_WRITER;
  std::string spill_arg = "spill";
  char* argv[] = {bin.data(), const_cast<char*>(db.c_str()), spill ? spill_arg.data() : nullptr, nullptr};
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
  std::printf("crash soak: %d kills, seed %d\n", kills, seed);
  SCOPED_TRACE(fmt::format("seed={}", seed));
  std::mt19937 rng(static_cast<uint32_t>(seed));
  testutil::TempDir dir;
  const std::string path = dir.File("crash.db");
  int64_t committed = -1;  // highest id reported by any writer so far
  int64_t total_reported = 0;
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // Every other writer writes its changes out before it commits.
    Child c = Spawn(path, round % 2 == 1);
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
    }),
                IsOk());
  }
  std::printf("crash soak: %d kills, %lld transactions reported committed, all present\n", kills,
              static_cast<long long>(total_reported));
}

}  // namespace
}  // namespace vornkv

namespace vornkv {
namespace {

using Contents = std::map<std::string, std::map<std::string, std::string>>;

// A nested bucket's content as one text: "<bucket>" and then key=value; for each element.
std::string NestedText(const std::map<std::string, std::string>& m) {
  std::string out = "<bucket>";
  for (const auto& [k, v] : m) out += k + "=" + v + ";";
  return out;
}

// Every top-level bucket with its keys and values; a nested bucket's value is its NestedText.
Contents ReadContents(DB& db, Status* st) {
  Contents out;
  *st = db.View([&](Tx& tx) -> Status {
    return tx.ForEach([&](std::string_view name, Bucket* b) -> Status {
      auto& m = out[std::string(name)];
      if (b == nullptr) return ostrel::Unexpected(ostrel::Error("bucket cannot be opened"));
      return b->ForEach([&](std::string_view k, std::optional<std::string_view> v) -> Status {
        if (v) {
          m[std::string(k)] = std::string(*v);
          return OkStatus();
        }
        Bucket* nested = b->Nested(k);
        if (nested == nullptr) return ostrel::Unexpected(ostrel::Error("nested bucket cannot be opened"));
        std::map<std::string, std::string> inner;
        OSTREL_RETURN_IF_ERROR(nested->ForEach([&](std::string_view nk, std::optional<std::string_view> nv) -> Status {
          inner[std::string(nk)] = nv ? std::string(*nv) : std::string("<bucket>");
          return OkStatus();
        }));
        m[std::string(k)] = NestedText(inner);
        return OkStatus();
      });
    });
  });
  return out;
}

bool IsBucket(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it != m.end() && it->second.rfind("<bucket>", 0) == 0;
}

// One writing transaction of the power-cut workload: puts of every size from a few bytes to
// overflow pages, deletes, and now and then a nested bucket made or removed, over three buckets and
// a bounded key space so that pages are freed and reused and the file stops growing. One in eight is
// a large load instead, whose commit writes pages while it builds more; one in twenty a bulk load of
// small keys into one narrow range, so that a node grows past its limit and splits while the
// transaction runs (a few of its keys are deleted again, and an old range is emptied).
Status RandomTransaction(Tx& tx, std::mt19937_64& rng, Contents& want) {
  if (rng() % 20 == 0) {
    OSTREL_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("bulk"));
    auto& m = want["bulk"];
    const std::string prefix = fmt::format("u{}", rng() % 8);
    for (auto it = m.lower_bound(prefix); it != m.end() && it->first.rfind(prefix, 0) == 0;) {
      OSTREL_RETURN_IF_ERROR(b->Delete(it->first));
      it = m.erase(it);
    }
    for (int i = 0; i < 6000; ++i) {
      const std::string key = fmt::format("{}{:06}", prefix, rng() % 1000000);
      const std::string v(rng() % 24, static_cast<char>('a' + rng() % 26));
      OSTREL_RETURN_IF_ERROR(b->Put(key, v));
      m[key] = v;
      if (i % 10 == 0) {
        const std::string gone = fmt::format("{}{:06}", prefix, rng() % 1000000);
        OSTREL_RETURN_IF_ERROR(b->Delete(gone));
        m.erase(gone);
      }
    }
    return OkStatus();
  }
  if (rng() % 8 == 0) {
    OSTREL_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("large"));
    auto& m = want["large"];
    for (int i = 0; i < 400; ++i) {
      const std::string key = fmt::format("l{:04}", rng() % 2000);
      const std::string v(1000 + rng() % 1000, static_cast<char>('a' + rng() % 26));
      OSTREL_RETURN_IF_ERROR(b->Put(key, v));
      m[key] = v;
    }
    return OkStatus();
  }
  const int ops = 1 + static_cast<int>(rng() % 40);
  for (int i = 0; i < ops; ++i) {
    const std::string bname = fmt::format("b{}", rng() % 3);
    OSTREL_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists(bname));
    auto& m = want[bname];
    const std::string key = fmt::format("k{:04}", rng() % 600);
    const uint64_t what = rng() % 20;
    if (what < 11) {
      if (IsBucket(m, key)) continue;
      size_t n = rng() % 300;
      if (what == 0) n = 4096 + rng() % 9000;  // overflow pages
      const std::string v(n, static_cast<char>('a' + rng() % 26));
      OSTREL_RETURN_IF_ERROR(b->Put(key, v));
      m[key] = v;
    } else if (what < 18) {
      if (IsBucket(m, key)) {
        OSTREL_RETURN_IF_ERROR(b->DeleteBucket(key));
      } else {
        OSTREL_RETURN_IF_ERROR(b->Delete(key));
      }
      m.erase(key);
    } else if (m.count(key) == 0) {
      OSTREL_ASSIGN_OR_RETURN(Bucket * nested, b->CreateBucket(key));
      std::map<std::string, std::string> inner;
      const int n = static_cast<int>(rng() % 60);
      for (int j = 0; j < n; ++j) {
        std::string nk = fmt::format("n{:03}", j), nv(rng() % 200, 'n');
        OSTREL_RETURN_IF_ERROR(nested->Put(nk, nv));
        inner[nk] = nv;
      }
      m[key] = NestedText(inner);
    }
  }
  return OkStatus();
}

// Power-loss safety: power fails at a random write, length change or sync of a writing workload; the
// writes not yet synced are then kept, dropped or torn at random (testutil::PowerCut), and the file is
// opened again. Every transaction whose commit returned success must be there, the one that was
// committing must be there whole or not at all, and the file must check clean. VORNKV_POWERCUT_TRIALS
// sets the number of power failures (default 100), VORNKV_POWERCUT_SEED the seed (default 20261217).
TEST(PowerCut, LosesNoCommittedTransaction) {
  int trials = 100;
  if (const char* t = std::getenv("VORNKV_POWERCUT_TRIALS")) trials = std::atoi(t);
  uint64_t seed = 20261217;
  if (const char* s = std::getenv("VORNKV_POWERCUT_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::printf("power cut: %d trials, seed %llu\n", trials, static_cast<unsigned long long>(seed));
  SCOPED_TRACE(fmt::format("seed={}", seed));
  std::mt19937_64 rng(seed);
  testutil::TempDir dir;
  const std::string path = dir.File("power.db");
  {
    auto db = testutil::MustOpen(path);
    ASSERT_NE(db, nullptr);
  }
  testutil::PowerCut power;
  Contents committed;
  int64_t commits = 0, inflight_kept = 0, inflight_lost = 0;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(fmt::format("trial {}", trial));
    // Power goes somewhere within the next few commits; each commits writes a few dozen times.
    const uint64_t at = 1 + rng() % 160;
    Contents pending = committed;
    bool cut_in_commit = false;
    {
      Options o;
      o.PageSize = 4096;
      o.OpenFile = power.Open();
      auto db = Open(path, 0600, &o);
      ASSERT_THAT(db, IsOk());
      // Every other trial writes each transaction's changes out once they hold a few KiB, so that the
      // large loads commit after writing out, and power also fails while they write out.
      if (trial % 2 == 1) detail::Impl(**db).spillBytes_ = 32 << 10;
      power.Arm(at);
      for (int t = 0; t < 50 && !power.cut(); ++t) {
        Contents next = committed;
        Status st = (*db)->Update([&](Tx& tx) { return RandomTransaction(tx, rng, next); });
        if (st) {
          committed = std::move(next);
          ++commits;
        } else {
          ASSERT_TRUE(power.cut()) << "commit failed without a power failure: " << st.error().message();
          pending = std::move(next);
          cut_in_commit = true;
        }
      }
      std::ignore = (*db)->Close();
    }
    const std::string how = power.Settle(path, rng());
    SCOPED_TRACE(how);

    auto db = Open(path, 0600, nullptr);
    ASSERT_THAT(db, IsOk());
    EXPECT_THAT(testutil::CheckMessages(**db), ::testing::IsEmpty());
    Status st;
    Contents got = ReadContents(**db, &st);
    ASSERT_THAT(st, IsOk());
    // Buckets that hold nothing are not part of the comparison: a transaction may make one and fill
    // nothing into it.
    auto drop_empty = [](Contents c) {
      std::erase_if(c, [](const auto& kv) { return kv.second.empty(); });
      return c;
    };
    if (drop_empty(got) == drop_empty(committed)) {
      if (cut_in_commit) ++inflight_lost;
    } else if (cut_in_commit && drop_empty(got) == drop_empty(pending)) {
      ++inflight_kept;
      committed = std::move(pending);
    } else {
      FAIL() << "the file after the power failure holds neither the committed state nor the committed state "
                "plus the interrupted transaction";
    }
  }
  std::printf("power cut: %d trials, %lld commits, all present; interrupted commits kept %lld, lost %lld\n", trials,
              static_cast<long long>(commits), static_cast<long long>(inflight_kept),
              static_cast<long long>(inflight_lost));
}

}  // namespace
}  // namespace vornkv
