#include "internal/core/mutex.h"
#include "internal/core/testing_os.h"
#include "ostreld/authorizer/edge.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "grpc/health/v1/health.grpc.pb.h"
#include "ostreld/testutil/http_client.h"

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
  ostrel::Mutex mu;
  ostrel::CondVar ran;
  std::vector<SyncMode> modes;
  std::vector<Clock::duration> at;
  std::promise<void> first_running, requests_queued;
  std::shared_future<void> queued = requests_queued.get_future().share();
  const auto start = Clock::now();
  auto plugin = Plugin([&](const Context&, const EdgeConfig&, SyncMode m) -> Status {
    size_t n = 0;
    {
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
  EXPECT_EQ(manager_->PluginStatus().at("brevane_edge")->State, "OK");
  EXPECT_EQ(first_running.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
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
  plugin->Stop(Context());
  ostrel::MutexLock l(mu);
  // One DIFF run at about 1 s, then one task with both queued requests merged; the periodic run waits 15 s.
  ASSERT_THAT(modes, ElementsAre(kSyncDiff, kSyncFull | kSyncWatermark));
  EXPECT_GE(at[0], std::chrono::milliseconds(900));
  EXPECT_EQ(manager_->PluginStatus().at("brevane_edge")->State, "NOT_READY");
}

TEST_F(EdgeSchedulerTest, StopCancelsARunningTaskAndLateRequestsAreDropped) {
  std::atomic<bool> cancelled{false};
  std::promise<void> running;
  auto plugin = Plugin([&](const Context& ctx, const EdgeConfig&, SyncMode) -> Status {
    running.set_value();
    ctx.WaitFor(std::chrono::seconds(30));
    cancelled = ctx.Done();
    return OkStatus();
  });
  ASSERT_THAT(plugin->Start(Context()), IsOk());
  EXPECT_EQ(running.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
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
  auto out = std::make_shared<logger::CaptureWriter>();
  logger::Config lc;
  lc.Prod = true;
  EdgePlugin plugin(logger::NewLogger(out, out, lc), cfg, nullptr, manager_.get());
  ASSERT_THAT(plugin.Start(Context()), IsOk());
  // The first run, at about 1 s, fails and is logged as finished.
  auto finished = [&] {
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

// --- two servers: a remote directory and a server that synchronises from it ------------------------

class Proc {
 public:
  Proc(const std::filesystem::path& dir, const std::string& name, const std::string& yaml) {
    const std::string cfg = (dir / (name + ".yaml")).string();
    std::ofstream(cfg) << yaml;
    log_ = (dir / (name + ".log")).string();
    pid_ = testutil::SpawnWithOutput({OSTRELD_BINARY, "run", "-c", cfg}, log_);
  }
  ~Proc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      testutil::WaitChild(pid_, std::chrono::seconds(120));
    }
  }
  std::string Log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

std::string DirectoryServices(int grpc, int http) {
  std::string out =
      "api:\n  health:\n    listen_address: 127.0.0.1:" + std::to_string(testutil::ReservePort()) + "\n  services:\n";
  for (const char* svc : {"reader", "writer", "model"}) {
    out += std::string("    ") + svc + ":\n      grpc:\n        listen_address: 127.0.0.1:" + std::to_string(grpc) +
           "\n      gateway:\n        listen_address: 127.0.0.1:" + std::to_string(http) + "\n        http: true\n";
  }
  for (const char* svc : {"exporter", "importer"}) {
    out +=
        std::string("    ") + svc + ":\n      grpc:\n        listen_address: 127.0.0.1:" + std::to_string(grpc) + "\n";
  }
  return out;
}

bool WaitHTTP(const std::string& url) {
  for (int i = 0; i < 300; ++i) {
    if (testutil::Http("GET", url).status != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(EdgeServers, SyncTurnsServingAfterTheFirstSynchronisationAndCopiesTheData) {
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel-edge-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const int rgrpc = testutil::ReservePort(), rhttp = testutil::ReservePort();
  Proc remote(dir, "remote",
              "version: 2\nlogging:\n  log_level: info\ndirectory:\n  db_path: " + (dir / "remote.db").string() +
                  "\nremote_directory:\n  address: 127.0.0.1:" + std::to_string(rgrpc) + "\n  no_tls: true\n" +
                  DirectoryServices(rgrpc, rhttp));
  const std::string rurl = "http://127.0.0.1:" + std::to_string(rhttp);
  ASSERT_TRUE(WaitHTTP(rurl + "/api/v3/directory/objects")) << remote.Log();
  ASSERT_EQ(testutil::Http("POST", rurl + "/api/v3/directory/manifest", "model:\n  version: 3\ntypes:\n  user: {}\n",
                           {"Content-Type: application/yaml"})
                .status,
            200);
  ASSERT_EQ(testutil::Http("POST", rurl + "/api/v3/directory/object",
                           R"({"object": {"type": "user", "id": "alice", "display_name": "Alice"}})")
                .status,
            200);

  const int lgrpc = testutil::ReservePort(), lhttp = testutil::ReservePort(), health = testutil::ReservePort(),
            agrpc = testutil::ReservePort();
  Proc local(
      dir, "local",
      "version: 2\nlogging:\n  log_level: info\ndirectory:\n  db_path: " + (dir / "local.db").string() +
          "\nremote_directory:\n  address: 127.0.0.1:" + std::to_string(lgrpc) + "\n  no_tls: true\n" +
          "pexo:\n  instance_id: edge\n  config:\n    plugins:\n      brevane_edge:\n        enabled: true\n" +
          "        addr: 127.0.0.1:" + std::to_string(rgrpc) + "\n        no_tls: true\n        timeout: 5\n" +
          "        sync_interval: 1\n" + "api:\n  health:\n    listen_address: 127.0.0.1:" + std::to_string(health) +
          "\n  services:\n" + "    reader:\n      grpc:\n        listen_address: 127.0.0.1:" + std::to_string(lgrpc) +
          "\n      gateway:\n        listen_address: 127.0.0.1:" + std::to_string(lhttp) + "\n        http: true\n" +
          "    authorizer:\n      grpc:\n        listen_address: 127.0.0.1:" + std::to_string(agrpc) +
          "\n      gateway:\n        listen_address: 127.0.0.1:" + std::to_string(testutil::ReservePort()) + "\n");
  auto stub = grpc::health::v1::Health::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(health), grpc::InsecureChannelCredentials()));
  std::vector<int> seen;
  for (int i = 0; i < 200; ++i) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    grpc::health::v1::HealthCheckRequest req;
    req.set_service("sync");
    grpc::health::v1::HealthCheckResponse resp;
    if (stub->Check(&cc, req, &resp).ok() && (seen.empty() || seen.back() != resp.status()))
      seen.push_back(resp.status());
    if (!seen.empty() && seen.back() == grpc::health::v1::HealthCheckResponse::SERVING) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(seen.empty()) << local.Log();
  EXPECT_EQ(seen.back(), grpc::health::v1::HealthCheckResponse::SERVING) << local.Log();
  auto got = testutil::Http("GET", "http://127.0.0.1:" + std::to_string(lhttp) + "/api/v3/directory/object/user/alice");
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(got.body, HasSubstr("Alice"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::authorizer
