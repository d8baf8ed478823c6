// A central directory server and edge servers that follow it through the directory-sync plug-in, each
// an ostreld process on loopback ports: what an operator of both sees through their APIs, health
// statuses, metrics and logs.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "brevane/directory/importer/v3/importer.grpc.pb.h"
#include "brevane/directory/model/v3/model.grpc.pb.h"
#include "brevane/directory/writer/v3/writer.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/core/mutex.h"
#include "internal/core/testing.h"
#include "internal/core/testing_os.h"
#include "ostreld/testutil/http_client.h"

namespace ostrel::authorizer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
namespace hv1 = grpc::health::v1;
namespace im = brevane::directory::importer::v3;

constexpr int kNotListed = -1;  // the health service does not know the name

bool WaitUntil(const std::function<bool()>& ok, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = Clock::now() + limit;
  while (!ok()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The loopback ports of one server.
struct Ports {
  int grpc = testutil::ReservePort();
  int http = testutil::ReservePort();
  int health = testutil::ReservePort();
  int metrics = testutil::ReservePort();
  int authorizer = testutil::ReservePort();
  int authorizer_http = testutil::ReservePort();
  std::string Addr() const { return "127.0.0.1:" + std::to_string(grpc); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(http) + "/api/v3/directory"; }
};

// One ostreld with a configuration of its own in `dir`; Start and Stop may be repeated (the database
// stays).
class Server {
 public:
  Server(std::filesystem::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  ~Server() { Stop(); }

  void Start(const std::string& yaml) {
    Stop();
    const std::string cfg = (dir_ / (name_ + ".yaml")).string();
    std::ofstream(cfg) << yaml;
    log_ = (dir_ / (name_ + "." + std::to_string(++starts_) + ".log")).string();
    pid_ = testutil::SpawnWithOutput({OSTRELD_BINARY, "run", "-c", cfg}, log_);
    ASSERT_GT(pid_, 0);
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    EXPECT_FALSE(testutil::WaitChild(pid_, std::chrono::seconds(60)).timed_out) << name_ << " did not stop";
    pid_ = -1;
  }
  // The log of the latest start.
  std::string Log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string DBPath() const { return (dir_ / (name_ + ".db")).string(); }

 private:
  std::filesystem::path dir_;
  std::string name_;
  std::string log_;
  int starts_ = 0;
  pid_t pid_ = -1;
};

std::string Services(const Ports& p, const std::string& grpc_extra, bool authorizer) {
  const std::string grpc = "{listen_address: \"127.0.0.1:" + std::to_string(p.grpc) + "\"" + grpc_extra + "}";
  const std::string gw = "{listen_address: \"127.0.0.1:" + std::to_string(p.http) + "\", http: true}";
  std::string out = "api:\n  health:\n    listen_address: \"127.0.0.1:" + std::to_string(p.health) +
                    "\"\n  metrics:\n    listen_address: \"127.0.0.1:" + std::to_string(p.metrics) +
                    "\"\n  services:\n";
  for (const char* svc : {"reader", "writer", "model"}) {
    out += std::string("    ") + svc + ":\n      grpc: " + grpc + "\n      gateway: " + gw + "\n";
  }
  for (const char* svc : {"importer", "exporter"}) out += std::string("    ") + svc + ":\n      grpc: " + grpc + "\n";
  if (authorizer) {
    out += "    authorizer:\n      grpc: {listen_address: \"127.0.0.1:" + std::to_string(p.authorizer) +
           "\"}\n      gateway: {listen_address: \"127.0.0.1:" + std::to_string(p.authorizer_http) + "\"}\n";
  }
  return out;
}

struct CentralOptions {
  std::string api_key;  // required of callers when set
  bool tls = false;     // the gRPC listener serves TLS with certificates made at start-up in the folder
};

std::string CentralYAML(const Server& s, const std::filesystem::path& dir, const Ports& p,
                        const CentralOptions& o = {}) {
  std::string y = "version: 2\nlogging:\n  prod: true\n  log_level: info\ndirectory:\n  db_path: " + s.DBPath() +
                  "\nremote_directory:\n  address: \"" + p.Addr() + "\"\n";
  std::string certs;
  if (o.tls) {
    const std::string c = (dir / "central-grpc").string();
    y += "  ca_cert_path: " + c + "-ca.crt\n";
    certs = ", certs: {tls_key_path: " + c + ".key, tls_cert_path: " + c + ".crt, tls_ca_cert_path: " + c + "-ca.crt}";
  } else {
    y += "  no_tls: true\n";
  }
  if (!o.api_key.empty()) {
    y += "  api_key: " + o.api_key + "\nauth:\n  keys: [\"" + o.api_key +
         "\"]\n  options:\n    default:\n      enable_api_key: true\n      enable_anonymous: false\n";
  }
  return y + Services(p, certs, false);
}

// An edge server following `central` with the plug-in settings `plugin` (lines under brevane_edge,
// indented by eight blanks) beside enabled, addr and sync_interval.
std::string EdgeYAML(const Server& s, const Ports& p, const std::string& central, const std::string& plugin) {
  return "version: 2\nlogging:\n  prod: true\n  log_level: info\ndirectory:\n  db_path: " + s.DBPath() +
         "\nremote_directory:\n  address: \"" + p.Addr() +
         "\"\n  no_tls: true\npexo:\n  instance_id: edge\n  config:\n    plugins:\n      brevane_edge:\n"
         "        enabled: true\n        addr: \"" +
         central + "\"\n        sync_interval: 1\n" + plugin + Services(p, "", true);
}

// The status of a health name, or kNotListed.
int Health(const Ports& p, const std::string& name) {
  auto stub = hv1::Health::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(p.health), grpc::InsecureChannelCredentials()));
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  hv1::HealthCheckRequest req;
  req.set_service(name);
  hv1::HealthCheckResponse resp;
  grpc::Status st = stub->Check(&cc, req, &resp);
  if (st.error_code() == grpc::StatusCode::NOT_FOUND) return kNotListed;
  if (!st.ok()) return -2;
  return resp.status();
}

bool WaitHealth(const Ports& p, const std::string& name, int want,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  return WaitUntil([&] { return Health(p, name) == want; }, limit);
}

// The value of an unlabelled metric, or -1 when the server does not list it.
double Metric(const Ports& p, const std::string& name) {
  auto got = testutil::Http("GET", "http://127.0.0.1:" + std::to_string(p.metrics) + "/metrics");
  const std::string prefix = "\n" + name + " ";
  const size_t at = got.body.find(prefix);
  if (at == std::string::npos) return -1;
  return std::stod(got.body.substr(at + prefix.size()));
}

testutil::HttpResult Post(const std::string& url, const std::string& body) {
  return testutil::Http("POST", url, body, {"Content-Type: application/json"});
}
testutil::HttpResult SetManifest(const Ports& p, const std::string& yaml) {
  return testutil::Http("POST", p.URL() + "/manifest", yaml, {"Content-Type: application/yaml"});
}
std::string RelationJSON(const std::string& ot, const std::string& oid, const std::string& rel, const std::string& st,
                         const std::string& sid) {
  return R"({"object_type":")" + ot + R"(","object_id":")" + oid + R"(","relation":")" + rel + R"(","subject_type":")" +
         st + R"(","subject_id":")" + sid + R"("})";
}
testutil::HttpResult SetRelation(const Ports& p, const std::string& ot, const std::string& oid, const std::string& rel,
                                 const std::string& st, const std::string& sid) {
  return Post(p.URL() + "/relation", R"({"relation":)" + RelationJSON(ot, oid, rel, st, sid) + "}");
}
testutil::HttpResult SetObject(const Ports& p, const std::string& type, const std::string& id) {
  return Post(p.URL() + "/object", R"({"object":{"type":")" + type + R"(","id":")" + id + R"("}})");
}
testutil::HttpResult DeleteRelation(const Ports& p, const std::string& ot, const std::string& oid,
                                    const std::string& rel, const std::string& st, const std::string& sid) {
  return testutil::Http("DELETE", p.URL() + "/relation?object_type=" + ot + "&object_id=" + oid + "&relation=" + rel +
                                      "&subject_type=" + st + "&subject_id=" + sid);
}
testutil::HttpResult Check(const Ports& p, const std::string& ot, const std::string& oid, const std::string& rel,
                           const std::string& st, const std::string& sid) {
  return Post(p.URL() + "/check", RelationJSON(ot, oid, rel, st, sid));
}
// "true" or "false" for an answered check, else the HTTP status and body.
std::string CheckText(const Ports& p, const std::string& ot, const std::string& oid, const std::string& rel,
                      const std::string& st, const std::string& sid) {
  auto got = Check(p, ot, oid, rel, st, sid);
  if (got.status != 200) return std::to_string(got.status) + " " + got.body;
  return got.body.find("\"check\": true") != std::string::npos ? "true" : "false";
}

// Imports the users u0 to u99 and `n` relations doc:d<i>#viewer@user:u<i % 100> over the central's
// importer.
void ImportViewers(const Ports& p, int n) {
  auto ch = grpc::CreateChannel(p.Addr(), grpc::InsecureChannelCredentials());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  auto s = im::Importer::NewStub(ch)->Import(&ctx);
  for (int i = 0; i < 100; ++i) {
    im::ImportRequest r;
    r.set_op_code(im::OPCODE_SET);
    r.mutable_object()->set_type("user");
    r.mutable_object()->set_id("u" + std::to_string(i));
    ASSERT_TRUE(s->Write(r));
  }
  for (int i = 0; i < n; ++i) {
    im::ImportRequest r;
    r.set_op_code(im::OPCODE_SET);
    auto* x = r.mutable_relation();
    x->set_object_type("doc");
    x->set_object_id("d" + std::to_string(i));
    x->set_relation("viewer");
    x->set_subject_type("user");
    x->set_subject_id("u" + std::to_string(i % 100));
    ASSERT_TRUE(s->Write(r));
  }
  ASSERT_TRUE(s->WritesDone());
  im::ImportResponse resp;
  while (s->Read(&resp)) ASSERT_FALSE(resp.has_status()) << resp.ShortDebugString();
  ASSERT_TRUE(s->Finish().ok());
}

constexpr const char* kDocs = "model:\n  version: 3\ntypes:\n  user: {}\n  doc:\n    relations:\n      viewer: user\n";

class EdgeServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ostrel-edges-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  // A central server with the directory model kDocs (or `manifest`).
  void StartCentral(Server& s, const Ports& p, const CentralOptions& o = {}, const char* manifest = kDocs) {
    s.Start(CentralYAML(s, dir_, p, o));
    ASSERT_TRUE(WaitHealth(p, "reader", hv1::HealthCheckResponse::SERVING)) << s.Log();
    if (manifest != nullptr && o.api_key.empty() && !o.tls) {
      ASSERT_EQ(SetManifest(p, manifest).status, 200);
    }
  }
  // An edge following the central at `central` with the plug-in settings `plugin`, once its first run
  // has succeeded.
  void StartEdge(Server& s, const Ports& p, const std::string& central,
                 const std::string& plugin = "        no_tls: true\n") {
    s.Start(EdgeYAML(s, p, central, plugin));
    ASSERT_TRUE(WaitHealth(p, "sync", hv1::HealthCheckResponse::SERVING)) << s.Log();
  }
  std::filesystem::path dir_;
};

TEST_F(EdgeServersTest, TheFirstSynchronisationCopiesTheCentralAndTurnsSyncServing) {
  Ports cp, ep;
  Server central(dir_, "central"), edge(dir_, "edge");
  StartCentral(central, cp);
  ASSERT_EQ(SetObject(cp, "user", "alice").status, 200);
  ASSERT_EQ(SetRelation(cp, "doc", "d1", "viewer", "user", "alice").status, 200);
  // The central runs no plug-in: it lists no "sync".
  EXPECT_EQ(Health(cp, "sync"), kNotListed);

  StartEdge(edge, ep, cp.Addr());
  EXPECT_EQ(CheckText(ep, "doc", "d1", "viewer", "user", "alice"), "true");
  auto got = testutil::Http("GET", ep.URL() + "/object/user/alice");
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_GT(Metric(ep, "edge_sync_last_success_timestamp_seconds"), 1e9);
  EXPECT_EQ(Metric(ep, "edge_sync_failed_runs_total"), 0);
}

TEST_F(EdgeServersTest, AManifestThatDropsARelationTypeTakesTheRevokedGrantsAlong) {
  Ports cp, ep;
  Server central(dir_, "central"), edge(dir_, "edge");
  const std::string with_auditor =
      "model:\n  version: 3\ntypes:\n  user: {}\n  record:\n    relations:\n      owner: user\n      auditor: user\n";
  const std::string without =
      "model:\n  version: 3\ntypes:\n  user: {}\n  record:\n    relations:\n      owner: user\n";
  StartCentral(central, cp, {}, with_auditor.c_str());
  for (const char* u : {"ann", "bob"}) ASSERT_EQ(SetObject(cp, "user", u).status, 200);
  ASSERT_EQ(SetObject(cp, "record", "101").status, 200);
  ASSERT_EQ(SetRelation(cp, "record", "101", "auditor", "user", "bob").status, 200);
  StartEdge(edge, ep, cp.Addr());
  ASSERT_EQ(CheckText(ep, "record", "101", "auditor", "user", "bob"), "true");

  // The central revokes the grant and then drops the relation type; a grant of another kind follows.
  ASSERT_EQ(DeleteRelation(cp, "record", "101", "auditor", "user", "bob").status, 200);
  ASSERT_EQ(SetManifest(cp, without).status, 200);
  ASSERT_EQ(SetRelation(cp, "record", "101", "owner", "user", "ann").status, 200);

  // The edge's next run (at once after a restart) takes the manifest together with the deletion.
  edge.Stop();
  edge.Start(EdgeYAML(edge, ep, cp.Addr(), "        no_tls: true\n"));
  ASSERT_TRUE(WaitUntil([&] { return CheckText(ep, "record", "101", "owner", "user", "ann") == "true"; }))
      << edge.Log();
  EXPECT_EQ(CheckText(ep, "record", "101", "auditor", "user", "bob"), "false");
  EXPECT_TRUE(WaitHealth(ep, "sync", hv1::HealthCheckResponse::SERVING)) << edge.Log();
  EXPECT_THAT(edge.Log(), Not(HasSubstr(R"("level":"error")")));
}

TEST_F(EdgeServersTest, HealthTurnsNotServingWhenTheEdgeFallsBehindAndTheLogsNameTheCause) {
  Ports cp, good, wrong_key, plain;
  Server central(dir_, "central"), e1(dir_, "good"), e2(dir_, "wrong-key"), e3(dir_, "plain");
  // A central serving TLS that asks for an API key.
  StartCentral(central, cp, {.api_key = "central-key", .tls = true});
  const std::string ca = "        ca_cert_path: " + (dir_ / "central-grpc-ca.crt").string() + "\n";
  e2.Start(EdgeYAML(e2, wrong_key, cp.Addr(), ca + "        apikey: not-the-key\n        max_failed_runs: 1\n"));
  e3.Start(EdgeYAML(e3, plain, cp.Addr(), "        no_tls: true\n        timeout: 1\n"));

  // A wrong key: every run fails with the cause and the address, counted.
  const std::string auth = "authentication failed at remote directory " + cp.Addr();
  EXPECT_TRUE(WaitUntil([&] { return e2.Log().find(auth) != std::string::npos; })) << e2.Log();
  EXPECT_GE(Metric(wrong_key, "edge_sync_failed_runs_total"), 1);
  EXPECT_GE(Metric(wrong_key, "edge_sync_consecutive_failed_runs"), 1);
  EXPECT_EQ(Health(wrong_key, "sync"), hv1::HealthCheckResponse::NOT_SERVING);

  // A plain-text edge before a TLS central: the address and the likely mismatch.
  const std::string tls = "failed to connect to remote directory " + cp.Addr() +
                          ": it accepts connections but no plain-text gRPC session came up; a remote directory "
                          "that serves TLS does this";
  EXPECT_TRUE(WaitUntil([&] { return e3.Log().find(tls) != std::string::npos; })) << e3.Log();
  EXPECT_EQ(Health(plain, "sync"), hv1::HealthCheckResponse::NOT_SERVING);

  // The edge that reaches the central is SERVING; with no successful run for max_sync_age it is not.
  e1.Start(EdgeYAML(e1, good, cp.Addr(), ca + "        apikey: central-key\n        max_sync_age: 2\n"));
  ASSERT_TRUE(WaitHealth(good, "sync", hv1::HealthCheckResponse::SERVING)) << e1.Log();
  const double last = Metric(good, "edge_sync_last_success_timestamp_seconds");
  EXPECT_GT(last, 1e9);
  central.Stop();
  const auto stopped = Clock::now();
  EXPECT_TRUE(WaitHealth(good, "sync", hv1::HealthCheckResponse::NOT_SERVING, std::chrono::seconds(20))) << e1.Log();
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(10));
  EXPECT_THAT(e1.Log(), HasSubstr("no synchronisation from remote directory " + cp.Addr() + " succeeded for"));
  EXPECT_EQ(Metric(good, "edge_sync_last_success_timestamp_seconds"), last);
}

// A TCP relay on loopback between an edge and its central: it passes both ways until the central has
// sent `limit` bytes over one connection, then stalls that direction or cuts the connection.
class Relay {
 public:
  enum class Mode { kPass, kStall, kCut };
  explicit Relay(int target) : target_(target), port_(testutil::ReservePort()) {
    listen_ = testutil::ListenOnLoopback(port_);
    EXPECT_GE(listen_, 0);
    accept_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    stop_ = true;
    accept_.join();
    ostrel::MutexLock l(mu_);
    for (auto& t : conns_) t.join();
    ::close(listen_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void Set(Mode m, size_t limit) {
    mode_ = m;
    limit_ = limit;
  }
  // Whether a connection reached the limit (and is stalled or cut).
  bool Limited() const { return limited_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(target_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      ostrel::MutexLock l(mu_);
      conns_.emplace_back([this, client, server] { Pipe(client, server); });
    }
  }
  void Pipe(int client, int server) {
    size_t from_server = 0;
    char buf[16384];
    while (!stop_) {
      const bool hold = from_server >= limit_ && mode_ != Mode::kPass;
      if (hold) limited_ = true;
      if (hold && mode_ == Mode::kCut) break;
      pollfd p[2] = {{client, POLLIN, 0}, {server, static_cast<int16_t>(hold ? 0 : POLLIN), 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0 || ::send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (p[1].revents != 0) {
        // Never more than the limit before holding.
        size_t room = sizeof buf;
        if (mode_ != Mode::kPass) room = std::min(room, limit_ - from_server);
        const ssize_t n = ::read(server, buf, room);
        if (n <= 0 || ::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        from_server += static_cast<size_t>(n);
      }
    }
    ::close(client);
    ::close(server);
  }

  const int target_;
  const int port_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<Mode> mode_{Mode::kPass};
  std::atomic<size_t> limit_{0};
  std::atomic<bool> limited_{false};
  std::thread accept_;
  ostrel::Mutex mu_;
  std::vector<std::thread> conns_ GUARDED_BY(mu_);
};

TEST_F(EdgeServersTest, AnInterruptedRunKeepsThePreviousCopyWholeAndAnIncompleteFirstCopyIsNotAnswered) {
  Ports cp, ep;
  Server central(dir_, "central"), edge(dir_, "edge");
  StartCentral(central, cp);
  constexpr int kViewers = 20000;
  ImportViewers(cp, kViewers);
  Relay relay(cp.grpc);
  const std::string edge_yaml = EdgeYAML(edge, ep, relay.Addr(), "        no_tls: true\n");

  // The first run stalls half-way through the export: nothing is answered from a part of a copy.
  relay.Set(Relay::Mode::kStall, 400000);
  edge.Start(edge_yaml);
  ASSERT_TRUE(WaitUntil([&] { return relay.Limited(); })) << edge.Log();
  auto early = Check(ep, "doc", "d1", "viewer", "user", "u1");
  EXPECT_EQ(early.status, 503) << early.body;
  EXPECT_THAT(early.body, HasSubstr("no complete copy of the remote directory " + relay.Addr()));
  // Stopped in the middle of that run, and started again while the export still stalls: still no answer.
  edge.Stop();
  edge.Start(edge_yaml);
  ASSERT_TRUE(WaitHealth(ep, "reader", hv1::HealthCheckResponse::SERVING)) << edge.Log();
  EXPECT_EQ(Check(ep, "doc", "d" + std::to_string(kViewers - 1), "viewer", "user", "u99").status, 503);
  EXPECT_EQ(Health(ep, "sync"), hv1::HealthCheckResponse::NOT_SERVING);

  // The stall ends: the copy is whole at once.
  relay.Set(Relay::Mode::kPass, 0);
  edge.Stop();
  edge.Start(edge_yaml);
  ASSERT_TRUE(WaitHealth(ep, "sync", hv1::HealthCheckResponse::SERVING)) << edge.Log();
  EXPECT_EQ(CheckText(ep, "doc", "d1", "viewer", "user", "u1"), "true");
  EXPECT_EQ(CheckText(ep, "doc", "d" + std::to_string(kViewers - 1), "viewer", "user", "u99"), "true");

  // The central changes at the start of the export; the next run's stream breaks after those records.
  ASSERT_EQ(SetObject(cp, "doc", "a-new").status, 200);
  ASSERT_EQ(SetRelation(cp, "doc", "a-new", "viewer", "user", "u7").status, 200);
  ASSERT_EQ(DeleteRelation(cp, "doc", "d1", "viewer", "user", "u1").status, 200);
  relay.Set(Relay::Mode::kCut, 400000);
  edge.Stop();
  edge.Start(edge_yaml);
  ASSERT_TRUE(WaitUntil([&] { return edge.Log().find(R"("stage":"producer")") != std::string::npos; })) << edge.Log();
  // The previous copy, whole: none of the new records, nothing deleted, answered without error.
  EXPECT_EQ(CheckText(ep, "doc", "a-new", "viewer", "user", "u7"), "false");
  EXPECT_EQ(CheckText(ep, "doc", "d1", "viewer", "user", "u1"), "true");
}

TEST_F(EdgeServersTest, AnEdgeRefusesWritesNamingItsCentralAndKeepsAnsweringReads) {
  Ports cp, ep;
  Server central(dir_, "central"), edge(dir_, "edge");
  StartCentral(central, cp);
  ASSERT_EQ(SetObject(cp, "user", "ann").status, 200);
  ASSERT_EQ(SetRelation(cp, "doc", "d1", "viewer", "user", "ann").status, 200);
  StartEdge(edge, ep, cp.Addr());

  const std::string names_central = "write to " + cp.Addr() + " instead";
  // REST: 409 with the coded error.
  for (const auto& got : {SetObject(ep, "user", "eve"), SetRelation(ep, "doc", "d1", "viewer", "user", "ann"),
                          DeleteRelation(ep, "doc", "d1", "viewer", "user", "ann"), SetManifest(ep, kDocs),
                          testutil::Http("DELETE", ep.URL() + "/manifest")}) {
    EXPECT_EQ(got.status, 409) << got.body;
    EXPECT_THAT(got.body, HasSubstr("E20060 directory is a copy of a remote directory"));
    EXPECT_THAT(got.body, HasSubstr(names_central));
  }
  // gRPC: FAILED_PRECONDITION from the writer, the importer and the model.
  auto ch = grpc::CreateChannel(ep.Addr(), grpc::InsecureChannelCredentials());
  {
    grpc::ClientContext ctx;
    brevane::directory::writer::v3::SetObjectRequest req;
    req.mutable_object()->set_type("user");
    req.mutable_object()->set_id("eve");
    brevane::directory::writer::v3::SetObjectResponse resp;
    grpc::Status st = brevane::directory::writer::v3::Writer::NewStub(ch)->SetObject(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_THAT(st.error_message(), HasSubstr(names_central));
  }
  {
    grpc::ClientContext ctx;
    auto s = im::Importer::NewStub(ch)->Import(&ctx);
    im::ImportRequest r;
    r.set_op_code(im::OPCODE_SET);
    r.mutable_object()->set_type("user");
    r.mutable_object()->set_id("mallory");
    (void)s->Write(r);
    (void)s->WritesDone();
    im::ImportResponse resp;
    while (s->Read(&resp)) {
    }
    grpc::Status st = s->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_THAT(st.error_message(), HasSubstr(names_central));
  }
  {
    grpc::ClientContext ctx;
    brevane::directory::model::v3::SetManifestResponse resp;
    auto w = brevane::directory::model::v3::Model::NewStub(ch)->SetManifest(&ctx, &resp);
    brevane::directory::model::v3::SetManifestRequest req;
    req.mutable_body()->set_data(kDocs);
    (void)w->Write(req);
    (void)w->WritesDone();
    EXPECT_EQ(w->Finish().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  }
  // Reads and checks answer from the copy; nothing of the refused writes is in it.
  EXPECT_EQ(testutil::Http("GET", ep.URL() + "/object/user/ann").status, 200);
  EXPECT_EQ(testutil::Http("GET", ep.URL() + "/object/user/eve").status, 404);
  EXPECT_EQ(CheckText(ep, "doc", "d1", "viewer", "user", "ann"), "true");
  auto manifest = testutil::Http("GET", ep.URL() + "/manifest");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_THAT(manifest.body, HasSubstr("viewer"));
  // The central takes writes as before.
  EXPECT_EQ(SetObject(cp, "user", "eve").status, 200);
}

TEST_F(EdgeServersTest, AFirstDiffOfMoreThanAHundredThousandRecordsStillDeletes) {
  Ports cp, ep;
  Server central(dir_, "central"), edge(dir_, "edge");
  StartCentral(central, cp);
  // Well more records than the first filter of a DIFF run without a watermark is sized for (100000,
  // which its slots hold up to about 125000).
  constexpr int kViewers = 140000;
  ImportViewers(cp, kViewers);
  StartEdge(edge, ep, cp.Addr());
  edge.Stop();
  // The central deletes a relation; the edge forgets its watermark, so that its next DIFF run is a
  // first one again.
  ASSERT_EQ(DeleteRelation(cp, "doc", "d5", "viewer", "user", "u5").status, 200);
  ASSERT_TRUE(std::filesystem::remove(edge.DBPath() + ".sync"));
  StartEdge(edge, ep, cp.Addr());
  EXPECT_EQ(CheckText(ep, "doc", "d5", "viewer", "user", "u5"), "false");
  EXPECT_EQ(CheckText(ep, "doc", "d6", "viewer", "user", "u6"), "true");
  EXPECT_THAT(edge.Log(), HasSubstr(R"("deleted_relations":1,)"));
}

}  // namespace
}  // namespace ostrel::authorizer
