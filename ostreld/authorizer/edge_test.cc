/*
 * Tests the edge configuration parser, the mapping from sync modes to directory runs, and the
 * scheduling and health reporting of EdgePlugin. The scheduler tests replace the real
 * synchronisation with a lambda, which the plug-in calls while the test body drives it through
 * Start, SyncNow and Stop. Both sides share locals guarded by a mutex and signal each other
 * through condition variables or promises. The waits on those signals are capped at 30 seconds, so
 * a run that does not come fails an expectation instead of hanging the test. The last test runs
 * the plug-in's default task and reads the result from its captured log.
 */
#include "ostreld/authorizer/edge.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/core/mutex.h"
#include "internal/core/testing.h"
#include "internal/eds/sync.h"
#include "logger/testutil.h"
#include "pexo/storage/inmem/inmem.h"

namespace ostrel::authorizer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace datasync = eds::datasync;
using Clock = std::chrono::steady_clock;

// Covers the accepted form first, with the defaults for keys left out (3 failed runs, no age
// limit), then inputs that must fail with a message naming the cause.
TEST(EdgeConfig, IsDecodedStrictly) {
  auto ok = ParseEdgeConfig(R"({"enabled": true, "addr": "127.0.0.1:1", "timeout": 5, "sync_interval": 2,
                               "insecure": true, "page_size": 0, "headers": {"x": "y"}})");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->ConnectionTimeout, std::chrono::seconds(5));
  EXPECT_EQ(ok->Headers.at("x"), "y");
  EXPECT_EQ(ok->MaxFailedRuns, 3);
  EXPECT_EQ(ok->MaxSyncAge, 0);
  // Each row breaks one rule: an unknown key, a wrong JSON type, a value below its minimum, or
  // broken JSON. The max_sync_age row has no "enabled" key, so that range is checked even when the
  // input does not ask for the plug-in to be on.
  struct Case {
    const char* raw;
    const char* message;
  } bad[] = {
      {R"({"enabled": true, "interval": 1})", "error parsing edge directory config: json: unknown field \"interval\""},
      {R"({"timeout": "5"})", "timeout: expected an integer"},
      {R"({"enabled": true, "sync_interval": 0})", "sync_interval must be at least 1"},
      {R"({"enabled": true, "sync_interval": 1, "max_failed_runs": 0})", "max_failed_runs must be at least 1"},
      {R"({"max_sync_age": -1})", "max_sync_age must not be negative"},
      {"{", "error parsing edge directory config"},
  };
  for (const auto& c : bad) EXPECT_THAT(ParseEdgeConfig(c.raw), HasMessage(HasSubstr(c.message))) << c.raw;
  // A disabled plug-in may leave the interval out.
  EXPECT_THAT(ParseEdgeConfig(R"({"enabled": false})"), IsOk());
}

TEST(EdgeModes, TextAndSynchronisations) {
  EXPECT_EQ(PrintMode(0), "UNKNOWN");
  // The names come out in a fixed order, MANIFEST before FULL, whatever order the flags are
  // written in.
  EXPECT_EQ(PrintMode(kSyncFull | kSyncManifest | kSyncWatermark), "MANIFEST|FULL|WATERMARK");
  // A mode expands to a list of runs, and each run includes the manifest. Mode 0 falls back to one
  // full run. DIFF wins over FULL when both are set, so kSyncDiff | kSyncFull gives one diff run.
  // WATERMARK becomes a run of its own ahead of the other, so kSyncFull | kSyncWatermark gives two
  // runs, watermark first.
  struct Case {
    SyncMode mode;
    std::vector<int32_t> runs;
  } cases[] = {
      {0, {datasync::kManifest | datasync::kFull}},
      {kSyncDiff, {datasync::kManifest | datasync::kDiff}},
      {kSyncWatermark, {datasync::kManifest | datasync::kWatermark}},
      {kSyncWatermark | kSyncDiff, {datasync::kManifest | datasync::kWatermark, datasync::kManifest | datasync::kDiff}},
      {kSyncWatermark | kSyncManifest, {datasync::kManifest | datasync::kWatermark}},
      {kSyncDiff | kSyncFull, {datasync::kManifest | datasync::kDiff}},
      {kSyncFull | kSyncWatermark, {datasync::kManifest | datasync::kWatermark, datasync::kManifest | datasync::kFull}},
      {kSyncManifest, {datasync::kManifest}},
  };
  for (const auto& c : cases) EXPECT_EQ(SyncRuns(c.mode), c.runs) << PrintMode(c.mode);
}

class EdgeSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = pexo::storage::inmem::New();
    manager_ = *pexo::plugins::Manager::New("{}", "test", store_.get());
  }
  // Builds an enabled plug-in around the given task. It holds a raw pointer to manager_, so it
  // must be destroyed before the fixture, which a local of the test body is.
  std::unique_ptr<EdgePlugin> Plugin(EdgePlugin::TaskFunc task) {
    EdgeConfig cfg;
    cfg.Enabled = true;
    cfg.SyncInterval = 1;
    return std::make_unique<EdgePlugin>(logger::Logger(), cfg, nullptr, manager_.get(), std::move(task));
  }
  // Declared before manager_, and so destroyed after it, because the manager was given a raw
  // pointer to this store.
  std::unique_ptr<pexo::storage::Store> store_;
  std::unique_ptr<pexo::plugins::Manager> manager_;
};

TEST_F(EdgeSchedulerTest, FirstRunIsDiffAfterASecondAndOnDemandRequestsAreMerged) {
  ostrel::Mutex mu;
  ostrel::CondVar ran;
  std::vector<SyncMode> modes;
  std::vector<Clock::duration> at;
  std::promise<void> first_running, requests_queued;
  std::shared_future<void> queued = requests_queued.get_future().share();
  const auto start = Clock::now();
  // The task captures the locals above by reference. The plug-in is declared after them, so it is
  // destroyed first and no task can outlive what it writes to.
  auto plugin = Plugin([&](const Context&, const EdgeConfig&, SyncMode m) -> Status {
    size_t n = 0;
    {
      // The count is taken under the lock but used after it, so the long wait of the first task
      // does not hold mu. Only the first task sees n == 1, which matters because a promise may be
      // set only once.
      ostrel::MutexLock l(mu);
      modes.push_back(m);
      at.push_back(Clock::now() - start);
      n = modes.size();
    }
    ran.notify_all();
    // The first task runs until requests have queued up behind it.
    if (n == 1) {
      first_running.set_value();
      queued.wait_for(std::chrono::seconds(30));
    }
    return OkStatus();
  });
  ASSERT_THAT(plugin->Start(Context()), IsOk());
  // The plug-in reports OK as soon as Start returns, before its first run about a second later.
  EXPECT_EQ(manager_->PluginStatus().at("brevane_edge")->State, "OK");
  EXPECT_EQ(first_running.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Both requests arrive while the first task is still blocked on queued, so neither can start on
  // its own. Releasing the promise before this point would let them run as separate tasks.
  plugin->SyncNow(kSyncFull);
  plugin->SyncNow(kSyncWatermark);
  requests_queued.set_value();
  {
    ostrel::UniqueLock l(mu);
    EXPECT_TRUE(ran.wait_for(l, std::chrono::seconds(30), [&] { return modes.size() >= 2; }));
  }
  // Long enough for a run that should not come (the periodic one waits 15 s) to show.
  constexpr auto kNoFurtherRun = std::chrono::milliseconds(500);
  std::this_thread::sleep_for(kNoFurtherRun);
  // Stopping before modes is read ensures that no later task adds to it.
  plugin->Stop(Context());
  ostrel::MutexLock l(mu);
  // One DIFF run at about 1 s, then one task with both queued requests merged; the periodic run waits 15 s.
  ASSERT_THAT(modes, ElementsAre(kSyncDiff, kSyncFull | kSyncWatermark));
  // The bound lies below the nominal second to leave room for timer tolerance. The clock was read
  // before the plug-in was built, so at[0] can only overstate the delay.
  EXPECT_GE(at[0], std::chrono::milliseconds(900));
  EXPECT_EQ(manager_->PluginStatus().at("brevane_edge")->State, "NOT_READY");
}

TEST_F(EdgeSchedulerTest, StopCancelsARunningTaskAndLateRequestsAreDropped) {
  std::atomic<bool> cancelled{false};
  std::promise<void> running;
  auto plugin = Plugin([&](const Context& ctx, const EdgeConfig&, SyncMode) -> Status {
    running.set_value();
    // Returns early once the context is cancelled; without cancellation the task would last the
    // full 30 seconds.
    ctx.WaitFor(std::chrono::seconds(30));
    cancelled = ctx.Done();
    return OkStatus();
  });
  ASSERT_THAT(plugin->Start(Context()), IsOk());
  EXPECT_EQ(running.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto t0 = Clock::now();
  plugin->Stop(Context());
  // Five seconds is far below the task's 30, so passing shows that Stop cancelled the task rather
  // than waiting it out. The flag checked next is written at the end of the task, so Stop must
  // also have waited for it to return.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(cancelled);
  plugin->SyncNow(kSyncFull);  // no scheduler: returns at once
  // Reconfiguring to enabled starts a new scheduler.
  EdgeConfig off;
  plugin->Reconfigure(Context(), std::any(off));
  EXPECT_EQ(plugin->Interval(), std::chrono::seconds(15));
}

TEST_F(EdgeSchedulerTest, HealthFollowsFailedRunsInARowAndTheAgeOfTheLastSuccess) {
  // The outcomes of the tasks to come, in order; a task past the script waits to be cancelled.
  ostrel::Mutex mu;
  ostrel::CondVar ran;
  std::vector<bool> script = {true, false, false, true, false, false, false, true};
  size_t done = 0;
  EdgeConfig cfg;
  cfg.Enabled = true;
  cfg.SyncInterval = 1;
  cfg.MaxFailedRuns = 3;
  // The age limit also runs during the scripted part. A scripted step takes little more than its
  // 50 ms pause, so three failures in a row stay well inside one second and only the failure count
  // can change the health there.
  cfg.MaxSyncAge = 1;
  EdgePlugin plugin(logger::Logger(), cfg, nullptr, manager_.get(),
                    [&](const Context& ctx, const EdgeConfig&, SyncMode) -> Status {
                      ostrel::UniqueLock l(mu);
                      if (done == script.size()) {
                        // Releases mu first, since holding it through the wait would block the
                        // test body whenever it takes the lock.
                        l.unlock();
                        ctx.WaitFor(std::chrono::seconds(30));
                        return Unexpected(Error("cancelled"));
                      }
                      const bool ok = script[done++];
                      ran.notify_all();
                      return ok ? OkStatus() : Unexpected(Error("remote directory away"));
                    });
  // Runs the next task at once and gives the health the plug-in reports after it.
  auto next = [&] {
    size_t want = 0;
    {
      ostrel::MutexLock l(mu);
      // The target is fixed before the request is made. With done at 1, want is 2, and the wait
      // ends once script[1] has been consumed, even if the task finished before the wait began.
      want = done + 1;
    }
    plugin.SyncNow(kSyncWatermark);
    ostrel::UniqueLock l(mu);
    EXPECT_TRUE(ran.wait_for(l, std::chrono::seconds(30), [&] { return done >= want; }));
    l.unlock();
    // The plug-in records the outcome right after the task returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return plugin.Serving();
  };
  ASSERT_THAT(plugin.Start(Context()), IsOk());
  {
    // The first (periodic) task, about 1 s after the start.
    ostrel::UniqueLock l(mu);
    ASSERT_TRUE(ran.wait_for(l, std::chrono::seconds(30), [&] { return done >= 1; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(plugin.Serving());
  // Two failures in a row are tolerated, the third is not; a success turns it back.
  EXPECT_TRUE(next());
  EXPECT_TRUE(next());
  // This success, script[3], clears the count. Without that, the next two failures would be the
  // third and fourth rather than the first and second.
  EXPECT_TRUE(next());  // success
  EXPECT_TRUE(next());
  EXPECT_TRUE(next());
  EXPECT_FALSE(next());  // third failure in a row
  EXPECT_TRUE(next());   // success
  // No success for max_sync_age (1 s): NOT_SERVING without another task.
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (plugin.Serving() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(plugin.Serving());
  plugin.Stop(Context());
}

// Leaves out the task argument, so the plug-in uses its own synchronisation.
TEST_F(EdgeSchedulerTest, DefaultTaskWithoutALocalDirectoryFailsAndKeepsGoing) {
  EdgeConfig cfg;
  cfg.Enabled = true;
  cfg.SyncInterval = 1;
  cfg.Addr = "127.0.0.1:1";
  cfg.NoTLS = true;
  auto out = std::make_shared<logger::CaptureWriter>();
  logger::Config lc;
  lc.Prod = true;
  EdgePlugin plugin(logger::NewLogger(out, out, lc), cfg, nullptr, manager_.get());
  ASSERT_THAT(plugin.Start(Context()), IsOk());
  // The first run, at about 1 s, fails and is logged as finished.
  auto finished = [&] {
    // Matches the field as JSON text, so it depends on the logger writing its lines in that form.
    for (const auto& line : out->lines()) {
      if (line.find(R"("status":"finished")") != std::string::npos) return true;
    }
    return false;
  };
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (!finished() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(finished());
  plugin.Stop(Context());
}

}  // namespace
}  // namespace ostrel::authorizer
