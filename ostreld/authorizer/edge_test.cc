#include "ostreld/authorizer/edge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "internal/core/testing.h"
#include "internal/eds/sync.h"
#include "pexo/storage/inmem/inmem.h"

namespace ostrel::authorizer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace datasync = eds::datasync;
using Clock = std::chrono::steady_clock;

TEST(EdgeConfig, IsDecodedStrictly) {
  auto ok = ParseEdgeConfig(R"({"enabled": true, "addr": "127.0.0.1:1", "timeout": 5, "sync_interval": 2,
                               "insecure": true, "page_size": 0, "headers": {"x": "y"}})");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->ConnectionTimeout, std::chrono::seconds(5));
  EXPECT_EQ(ok->Headers.at("x"), "y");
  struct Case {
    const char* raw;
    const char* message;
  } bad[] = {
      {R"({"enabled": true, "interval": 1})", "error parsing edge directory config: json: unknown field \"interval\""},
      {R"({"timeout": "5"})", "timeout: expected an integer"},
      {R"({"enabled": true, "sync_interval": 0})", "sync_interval must be at least 1"},
      {"{", "error parsing edge directory config"},
  };
  for (const auto& c : bad) EXPECT_THAT(ParseEdgeConfig(c.raw), HasMessage(HasSubstr(c.message))) << c.raw;
  // A disabled plug-in may leave the interval out.
  EXPECT_THAT(ParseEdgeConfig(R"({"enabled": false})"), IsOk());
}

TEST(EdgeModes, TextAndSynchronisations) {
  EXPECT_EQ(PrintMode(0), "UNKNOWN");
  EXPECT_EQ(PrintMode(kSyncFull | kSyncManifest | kSyncWatermark), "MANIFEST|FULL|WATERMARK");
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
  std::unique_ptr<EdgePlugin> Plugin(EdgePlugin::TaskFunc task) {
    EdgeConfig cfg;
    cfg.Enabled = true;
    cfg.SyncInterval = 1;
    return std::make_unique<EdgePlugin>(logger::Logger(), cfg, nullptr, manager_.get(), std::move(task));
  }
  std::unique_ptr<pexo::storage::Store> store_;
  std::unique_ptr<pexo::plugins::Manager> manager_;
};

TEST_F(EdgeSchedulerTest, FirstRunIsDiffAfterASecondAndOnDemandRequestsAreMerged) {
  std::mutex mu;
  std::vector<SyncMode> modes;
  std::vector<Clock::duration> at;
  const auto start = Clock::now();
  auto plugin = Plugin([&](const Context& ctx, const EdgeConfig&, SyncMode m) -> Status {
    {
      std::lock_guard l(mu);
      modes.push_back(m);
      at.push_back(Clock::now() - start);
    }
    // The first task runs long enough for requests to queue up behind it.
    if (modes.size() == 1) ctx.WaitFor(std::chrono::milliseconds(400));
    return OkStatus();
  });
  ASSERT_THAT(plugin->Start(Context()), IsOk());
  EXPECT_EQ(manager_->PluginStatus().at("brevane_edge")->State, "OK");
  while (Clock::now() - start < std::chrono::milliseconds(1200)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  plugin->SyncNow(kSyncFull);
  plugin->SyncNow(kSyncWatermark);
  while (Clock::now() - start < std::chrono::milliseconds(2000)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  plugin->Stop(Context());
  std::lock_guard l(mu);
  // One DIFF run at about 1 s, then one task with both queued requests merged; the periodic run waits 15 s.
  ASSERT_THAT(modes, ElementsAre(kSyncDiff, kSyncFull | kSyncWatermark));
  EXPECT_GE(at[0], std::chrono::milliseconds(900));
  EXPECT_EQ(manager_->PluginStatus().at("brevane_edge")->State, "NOT_READY");
}

TEST_F(EdgeSchedulerTest, StopCancelsARunningTaskAndLateRequestsAreDropped) {
  std::atomic<bool> cancelled{false};
  auto plugin = Plugin([&](const Context& ctx, const EdgeConfig&, SyncMode) -> Status {
    ctx.WaitFor(std::chrono::seconds(30));
    cancelled = ctx.Done();
    return OkStatus();
  });
  ASSERT_THAT(plugin->Start(Context()), IsOk());
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  const auto t0 = Clock::now();
  plugin->Stop(Context());
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(cancelled);
  plugin->SyncNow(kSyncFull);  // no scheduler: returns at once
  // Reconfiguring to enabled starts a new scheduler.
  EdgeConfig off;
  plugin->Reconfigure(Context(), std::any(off));
  EXPECT_EQ(plugin->Interval(), std::chrono::seconds(15));
}

TEST_F(EdgeSchedulerTest, DefaultTaskWithoutALocalDirectoryFailsAndKeepsGoing) {
  EdgeConfig cfg;
  cfg.Enabled = true;
  cfg.SyncInterval = 1;
  cfg.Addr = "127.0.0.1:1";
  cfg.NoTLS = true;
  EdgePlugin plugin(logger::Logger(), cfg, nullptr, manager_.get());
  ASSERT_THAT(plugin.Start(Context()), IsOk());
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  plugin.Stop(Context());
}

}  // namespace
}  // namespace ostrel::authorizer
