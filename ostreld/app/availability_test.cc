// A handful of legal requests against ostreld as a process, each within every configured bound, and
// the calls of other clients beside them: slow evaluations on the authorizer's gateway, bodies that
// declare far more than they send, one address opening every connection it can, an import stream
// whose client goes silent, bundle downloads activated beside slow evaluations, and a downloaded
// bundle whose data would take far more memory than its size. Another client
// address is another loopback address (127.0.0.2 and up), as another host would be.
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brevane/authorizer/v2/authorizer.grpc.pb.h"
#include "brevane/directory/exporter/v3/exporter.grpc.pb.h"
#include "brevane/directory/importer/v3/importer.grpc.pb.h"
#include "brevane/directory/model/v3/model.grpc.pb.h"
#include "brevane/directory/reader/v3/reader.grpc.pb.h"
#include "brevane/directory/writer/v3/writer.grpc.pb.h"
#include "internal/certs/certs.h"
#include "internal/core/mutex.h"
#include "internal/core/testing_os.h"
#include "ostreld/testutil/http_client.h"
#include "ostreld/testutil/raw_conn.h"

namespace {

using ostrel::testutil::ListenOnLoopback;
using ostrel::testutil::RawConn;
using ostrel::testutil::ReservePort;
using ::testing::HasSubstr;
namespace az = brevane::authorizer::v2;
namespace apiv2 = brevane::authorizer::v2::api;
namespace exporter = brevane::directory::exporter::v3;
namespace importer = brevane::directory::importer::v3;
namespace model = brevane::directory::model::v3;
namespace reader = brevane::directory::reader::v3;
namespace writer = brevane::directory::writer::v3;

// Runs until its deadline: a billion steps.
constexpr const char* kSlowQuery =
    R"({"query":"a := numbers.range(1, 1000); some i in a; some j in a; some k in a; i + j + k < 0",)"
    R"("identity_context":{"type":"IDENTITY_TYPE_NONE"}})";
constexpr const char* kIs =
    R"({"identity_context":{"type":"IDENTITY_TYPE_NONE"},"policy_context":{"path":"hello","decisions":["allowed"]},)"
    R"("resource_context":{"public":true}})";
constexpr const char* kAllowed = R"("is": true)";
constexpr const char* kCheck =
    R"({"object_type":"doc","object_id":"d1","relation":"viewer","subject_type":"user","subject_id":"u1"})";
constexpr const char* kEvaluation =
    R"({"subject":{"type":"user","id":"u1"},"action":{"name":"viewer"},"resource":{"type":"doc","id":"d1"}})";

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The head of a POST that declares `length` body bytes.
std::string Head(const std::string& path, size_t length) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// The status of an answer's first line, or 0.
int StatusOf(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// Sends `head`, then `body` at about `rate` bytes a second; how long until all of it was sent, or until
// the server closed the connection, or `limit`.
std::chrono::milliseconds SendAt(RawConn& c, const std::string& head, const std::string& body, size_t rate,
                                 std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  if (!c.Send(head)) return since();
  constexpr int kSteps = 20;  // a second's bytes in this many pieces
  const size_t piece = std::max<size_t>(1, rate / kSteps);
  for (size_t at = 0; at < body.size() && since() < limit; at += piece) {
    if (!c.Send(std::string_view(body).substr(at, piece))) break;
    // The pause (in which the server may close the connection) only while more is to come: after the
    // last piece the answer is the caller's to read.
    if (at + piece < body.size() && c.WaitClosed(std::chrono::milliseconds(1000 / kSteps))) break;
  }
  return since();
}

// ostreld with the authorizer (a one-rule bundle) and the local directory with its reader gateway
// (Check and the AuthZEN access API), each on loopback ports of its own.
class Availability : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ostreld-availability-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "bundle" / "hello");
    std::ofstream(dir_ / "bundle" / "hello" / "policy.lirra")
        << "package hello\n\ndefault allowed := false\n\nallowed if input.resource.public == true\n";
    az_grpc_ = ReservePort();
    az_http_ = ReservePort();
    ds_grpc_ = ReservePort();
    ds_http_ = ReservePort();
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      ostrel::testutil::WaitChild(pid_, std::chrono::seconds(120));
    }
    std::filesystem::remove_all(dir_);
  }

  // Starts the server; `pexo` and `gateway` are more keys of those sections, YAML flow style, `top`
  // more lines at the top of the file; with `processors`, the server may run on that many of the
  // processors this test may (its first ones).
  void Start(const std::string& pexo = "", const std::string& gateway = "", const std::string& top = "",
             int processors = 0) {
    const std::string ds = "127.0.0.1:" + std::to_string(ds_grpc_);
    const std::string ds_gw =
        "{listen_address: \"127.0.0.1:" + std::to_string(ds_http_) + "\", http: true" + gateway + "}";
    const std::string cfg = (dir_ / "ostrel.yaml").string();
    std::ofstream(cfg) << "version: 2\nlogging: {prod: true, log_level: error}\n"
                       << top << "directory: {db_path: \"" << (dir_ / "db" / "directory.db").string() << "\""
                       << directory_ << "}\n"
                       << "remote_directory: {address: \"" << ds << "\", no_tls: true}\n"
                       << "pexo: {instance_id: test"
                       << (local_bundle_ ? ", local_bundles: {paths: [\"" + (dir_ / "bundle").string() + "\"]}" : "")
                       << pexo << "}\n"
                       << "api:\n  services:\n"
                       << "    reader: {grpc: {listen_address: \"" << ds << "\"}, gateway: " << ds_gw << "}\n"
                       << "    writer: {grpc: {listen_address: \"" << ds << "\"}, gateway: " << ds_gw << "}\n"
                       << "    model: {grpc: {listen_address: \"" << ds << "\"}}\n"
                       << "    importer: {grpc: {listen_address: \"" << ds << "\"}}\n"
                       << "    exporter: {grpc: {listen_address: \"" << ds << "\"}}\n"
                       << "    authorizer: {grpc: {listen_address: \"127.0.0.1:" << az_grpc_ << "\"" << az_grpc_extra_
                       << "}, gateway: {listen_address: \"127.0.0.1:" << az_http_ << "\"" << gateway << "}}\n";
    // The child takes the spawning thread's processors.
    cpu_set_t mine, fewer;
    CPU_ZERO(&mine);
    CPU_ZERO(&fewer);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < processors; ++cpu) {
      if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &fewer), ++n;
    }
    if (processors > 0) {
      ASSERT_EQ(sched_setaffinity(0, sizeof fewer, &fewer), 0);
    }
    pid_ = ostrel::testutil::SpawnWithOutput({OSTRELD_BINARY, "run", "-c", cfg});
    if (processors > 0) {
      ASSERT_EQ(sched_setaffinity(0, sizeof mine, &mine), 0);
    }
    ASSERT_GT(pid_, 0);
    for (int i = 0; i < 600; ++i) {
      // Over TLS, the gateways are up once they take a handshake.
      if (tls_ ? RawConn(az_http_, RawConn::Options{.tls = true}).ok() &&
                     RawConn(ds_http_, RawConn::Options{.tls = true}).ok()
               : ostrel::testutil::Http("GET", AzUrl("/api/v2/info")).status == 200 &&
                     ostrel::testutil::Http(
                         "GET", "http://127.0.0.1:" + std::to_string(ds_http_) + "/api/v3/directory/objects")
                             .status != 0) {
        return;
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "ostreld exited";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "ostreld did not start";
  }
  std::string AzUrl(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(az_http_) + path; }

  // One call on a new connection from `source`: the whole answer, or what came within `limit`.
  static std::string Call(int port, const std::string& request, const char* source = "127.0.0.1",
                          std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    RawConn c(port, source);
    if (!c.ok() || !c.Send(request)) return "";
    std::string got = c.ReadUntil("\r\n\r\n", limit);
    return got + c.ReadUntil("}", std::chrono::milliseconds(200));
  }

  // The processor time the server has used so far, in seconds.
  double ServerCpuSeconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // utime and stime are the 12th and 13th fields after the command's closing parenthesis.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i >= 12) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  // The processor time the server uses in `d` from now, in seconds.
  double ServerCpuOver(std::chrono::milliseconds d) const {
    const double before = ServerCpuSeconds();
    std::this_thread::sleep_for(d);
    return ServerCpuSeconds() - before;
  }

  // A directory where one check takes many steps: document:wide is viewed by the members of `groups`
  // groups of one member each, and a check for user:nobody visits every group to deny.
  void WideDirectory(int groups) {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(ds_grpc_), grpc::InsecureChannelCredentials());
    {
      model::SetManifestResponse resp;
      grpc::ClientContext ctx;
      auto w = model::Model::NewStub(channel)->SetManifest(&ctx, &resp);
      model::SetManifestRequest req;
      req.mutable_body()->set_data(
          "model:\n  version: 3\ntypes:\n  user: {}\n  group:\n    relations:\n      member: user\n"
          "  document:\n    relations:\n      viewer: group#member\n    permissions:\n      can_read: viewer\n");
      ASSERT_TRUE(w->Write(req) && w->WritesDone());
      ASSERT_TRUE(w->Finish().ok());
    }
    grpc::ClientContext ctx;
    auto stream = importer::Importer::NewStub(channel)->Import(&ctx);
    auto add = [&](const std::string& ot, const std::string& oid, const std::string& rel, const std::string& st,
                   const std::string& sid, const std::string& srel) {
      importer::ImportRequest req;
      req.set_op_code(importer::OPCODE_SET);
      auto* r = req.mutable_relation();
      r->set_object_type(ot);
      r->set_object_id(oid);
      r->set_relation(rel);
      r->set_subject_type(st);
      r->set_subject_id(sid);
      r->set_subject_relation(srel);
      return stream->Write(req);
    };
    ASSERT_TRUE(add("group", "nobodys", "member", "user", "nobody", ""));
    for (int i = 0; i < groups; ++i) {
      const std::string g = "w" + std::to_string(i);
      ASSERT_TRUE(add("group", g, "member", "user", "wu" + std::to_string(i), ""));
      ASSERT_TRUE(add("document", "wide", "viewer", "group", g, "member"));
    }
    ASSERT_TRUE(stream->WritesDone());
    importer::ImportResponse resp;
    while (stream->Read(&resp)) {
    }
    const grpc::Status st = stream->Finish();
    ASSERT_TRUE(st.ok()) << st.error_message();
  }

  std::filesystem::path dir_;
  int az_grpc_ = 0, az_http_ = 0, ds_grpc_ = 0, ds_http_ = 0;
  pid_t pid_ = -1;
  bool local_bundle_ = true;   // the authorizer loads dir_/bundle (else the configuration names its bundle)
  bool tls_ = false;           // the gateways serve TLS (their certificates given to Start)
  std::string az_grpc_extra_;  // more keys of the authorizer's gRPC server (YAML flow style)
  std::string directory_;      // more keys of the directory section, YAML flow style
};

// Serves a bundle directory as a .tar.gz to every GET on a loopback port, counting them.
class BundleServer {
 public:
  explicit BundleServer(const std::filesystem::path& bundle) : port_(ReservePort()) {
    ok_ = Use(bundle);
    listen_ = ListenOnLoopback(port_);
    ok_ = ok_ && listen_ >= 0;
    thread_ = std::thread([this] { Serve(); });
  }
  ~BundleServer() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  int served() const { return served_.load(); }
  // Serves this bundle directory from now on.
  bool Use(const std::filesystem::path& bundle) {
    const std::filesystem::path tarball = bundle.parent_path() / (bundle.filename().string() + ".tar.gz");
    const std::string cmd = "tar czf " + tarball.string() + " -C " + bundle.string() + " .";
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream f(tarball, std::ios::binary);
    auto body =
        std::make_shared<const std::string>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    ostrel::MutexLock l(mu_);
    body_ = std::move(body);
    return true;
  }

 private:
  void Serve() {
    while (!stop_.load()) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      char buf[4096];
      (void)recv(fd, buf, sizeof buf, 0);
      std::shared_ptr<const std::string> body;
      {
        ostrel::MutexLock l(mu_);
        body = body_;
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: " + std::to_string(body->size()) +
          "\r\nConnection: close\r\n\r\n" + *body;
      for (size_t at = 0; at < answer.size();) {
        const ssize_t n = send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      close(fd);
      ++served_;
    }
  }
  int port_;
  ostrel::Mutex mu_;
  std::shared_ptr<const std::string> body_ GUARDED_BY(mu_);
  int listen_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// Sixteen evaluations that run until their deadline hold every worker thread of the gateway (a
// machine has fewer processors): Is calls on a connection kept from before and on new ones are
// still answered at once, while the slow ones go on.
TEST_F(Availability, SlowEvaluationsHoldNoFastCall) {
  Start();
  RawConn kept(az_http_);
  ASSERT_TRUE(kept.Send(Post("/api/v2/authz/is", kIs)));
  ASSERT_THAT(kept.ReadUntil(kAllowed, std::chrono::seconds(10)), HasSubstr(kAllowed));
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<RawConn>(az_http_));
    ASSERT_TRUE(slow.back()->Send(Post("/api/v2/authz/query", kSlowQuery)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(kept.Send(Post("/api/v2/authz/is", kIs)));
    EXPECT_THAT(kept.ReadUntil(kAllowed, std::chrono::seconds(5)), HasSubstr(kAllowed));
    EXPECT_THAT(Call(az_http_, Post("/api/v2/authz/is", kIs)), HasSubstr(kAllowed));
  }
  for (auto& c : slow) EXPECT_EQ(c->ReadUntil("HTTP/1.1", std::chrono::milliseconds(1)), "") << "a slow call ended";
}

// With no thread left to lend to the slow requests, the server is full: slow requests are ended one
// at a time and answered 503 with Retry-After, and the fast calls go on being served.
TEST_F(Availability, AFullServerAnswersSlowRequests503) {
  Start("", ", max_slow_requests: 2");
  ASSERT_THAT(Call(az_http_, Post("/api/v2/authz/is", kIs)), HasSubstr(kAllowed));
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<RawConn>(az_http_));
    ASSERT_TRUE(slow.back()->Send(Post("/api/v2/authz/query", kSlowQuery)));
  }
  std::string refused;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (refused.empty() && std::chrono::steady_clock::now() < limit) {
    for (auto& c : slow) {
      std::string got = c->ReadUntil("\r\n\r\n", std::chrono::milliseconds(10));
      if (!got.empty()) refused = got;
    }
  }
  EXPECT_EQ(StatusOf(refused), 503) << refused;
  EXPECT_THAT(refused, HasSubstr("Retry-After: 1"));
  EXPECT_THAT(Call(az_http_, Post("/api/v2/authz/is", kIs)), HasSubstr(kAllowed));
}

// The evaluation deadline counts from the request's arrival: a request whose body took longer than
// the deadline to come in is answered 504, not served as if it had just come (the body may pause
// here: there is no minimum rate).
TEST_F(Availability, DeadlinesCountFromArrival) {
  Start(", evaluation_timeout: 1s", ", min_body_bytes_per_second: 0");
  EXPECT_THAT(Call(az_http_, Post("/api/v2/authz/is", kIs)), HasSubstr(kAllowed));
  const std::string request = Post("/api/v2/authz/is", kIs);
  RawConn c(az_http_);
  ASSERT_TRUE(c.Send(request.substr(0, request.size() - 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(c.Send(request.substr(request.size() - 10)));
  const std::string got = c.ReadUntil("}", std::chrono::seconds(10));
  EXPECT_EQ(StatusOf(got), 504) << got;
  EXPECT_THAT(got, HasSubstr("evaluation deadline exceeded"));
}

// Bodies are charged as their bytes arrive: sixteen connections per gateway that declare the largest
// body and send a kilobyte hold no budget from the others (POST Is, Check and AuthZEN answer as
// before). What one address may hold is bounded on its own: its fifth nearly full body is refused,
// while another address's megabyte is served.
TEST_F(Availability, BodiesAreChargedAsTheyArriveAndPerClient) {
  Start();
  const std::string check = Post("/api/v3/directory/check", kCheck);
  const std::string evaluation = Post("/access/v1/evaluation", kEvaluation);
  const int check_status = StatusOf(Call(ds_http_, check));
  const int evaluation_status = StatusOf(Call(ds_http_, evaluation));
  ASSERT_NE(check_status, 0);
  ASSERT_NE(evaluation_status, 0);
  constexpr size_t kDeclared = 4 << 20;
  std::vector<std::unique_ptr<RawConn>> half_sent;
  const std::vector<std::pair<int, std::string>> targets = {
      {az_http_, "/api/v2/authz/is"}, {ds_http_, "/api/v3/directory/check"}, {ds_http_, "/access/v1/evaluation"}};
  for (const auto& [port, path] : targets) {
    for (int i = 0; i < 16; ++i) {
      half_sent.push_back(std::make_unique<RawConn>(port, "127.0.0.2"));
      ASSERT_TRUE(half_sent.back()->Send(Head(path, kDeclared) + std::string(1001, ' ')));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_THAT(Call(az_http_, Post("/api/v2/authz/is", kIs)), HasSubstr(kAllowed));
  EXPECT_EQ(StatusOf(Call(ds_http_, check)), check_status);
  EXPECT_EQ(StatusOf(Call(ds_http_, evaluation)), evaluation_status);
  half_sent.clear();

  // One address sends five bodies of all but their last byte: 20 MiB, above its 16 MiB.
  std::vector<std::unique_ptr<RawConn>> full;
  for (int i = 0; i < 5; ++i) {
    full.push_back(std::make_unique<RawConn>(az_http_, "127.0.0.3"));
    ASSERT_TRUE(full.back()->Send(Head("/api/v2/authz/is", kDeclared) + std::string(kDeclared - 1, ' ')));
  }
  int refused = 0;
  for (auto& c : full) refused += StatusOf(c->ReadUntil("\r\n\r\n", std::chrono::milliseconds(500))) == 503;
  EXPECT_GE(refused, 1);
  const std::string big =
      std::string(kIs).substr(0, std::string(kIs).size() - 2) + R"(,"pad":")" + std::string(1 << 20, 'x') + "\"}}";
  EXPECT_THAT(Call(az_http_, Post("/api/v2/authz/is", big)), HasSubstr(kAllowed));
}

// A body refused for the budget gives its bytes back as the refusal is decided, not once its
// connection has been drained: of six 3 MiB bodies that one address sends at once (18 MiB, its share
// is 16 MiB), one is refused and the other five are answered, on either gateway.
TEST_F(Availability, ARefusedBodyGivesItsBytesBackAtOnce) {
  Start();
  constexpr size_t kBody = 3 << 20;
  const std::string is_body =
      std::string(kIs).substr(0, std::string(kIs).size() - 2) + R"(,"pad":")" + std::string(kBody - 200, 'x') + "\"}}";
  const std::string check_body = std::string(kCheck).substr(0, std::string(kCheck).size() - 1) + R"(,"pad":")" +
                                 std::string(kBody - 200, 'x') + "\"}";
  const struct {
    const char* name;
    int port;
    std::string request;
  } cases[] = {
      {"authorizer", az_http_, Post("/api/v2/authz/is", is_body)},
      {"directory", ds_http_, Post("/api/v3/directory/check", check_body)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 6; ++i) conns.push_back(std::make_unique<RawConn>(c.port, "127.0.0.2"));
    // A piece of each in turn: the six arrive together.
    constexpr size_t kPiece = 64 << 10;
    std::vector<bool> open(conns.size(), true);
    for (size_t at = 0; at < c.request.size(); at += kPiece) {
      for (size_t i = 0; i < conns.size(); ++i) {
        if (open[i]) open[i] = conns[i]->Send(std::string_view(c.request).substr(at, kPiece));
      }
    }
    int refused = 0, answered = 0;
    for (auto& conn : conns) {
      const int status = StatusOf(conn->ReadUntil("\r\n\r\n", std::chrono::seconds(10)));
      refused += status == 503;
      answered += status != 0 && status != 503;
    }
    EXPECT_LE(refused, 1);
    EXPECT_GE(answered, 5);
  }
}

// Large bodies from many addresses cannot take the whole body budget: four addresses each holding
// four 4 MiB bodies but for their last byte (64 MiB, all the budget there is; the minimum rate is off,
// so they stay) leave the share kept for small bodies, and the calls of another client beside them are
// answered, on either gateway.
TEST_F(Availability, LargeBodiesFromManyAddressesLeaveRoomForCalls) {
  Start("", ", min_body_bytes_per_second: 0");
  constexpr size_t kBody = 4 << 20;
  const int check_status = StatusOf(Call(ds_http_, Post("/api/v3/directory/check", kCheck)));
  ASSERT_NE(check_status, 0);
  std::vector<std::unique_ptr<RawConn>> held;
  const std::string filler(kBody - 1, ' ');
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 4; ++i) {
      for (const auto& [port, path] :
           {std::pair<int, const char*>{az_http_, "/api/v2/authz/is"}, {ds_http_, "/api/v3/directory/check"}}) {
        held.push_back(std::make_unique<RawConn>(port, source));
        ASSERT_TRUE(held.back()->Send(Head(path, kBody)));
        (void)held.back()->Send(filler);  // a refused one may be closed before its end
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int is_ok = 0, check_ok = 0;
  constexpr int kCalls = 100;
  for (int i = 0; i < kCalls; ++i) {
    const auto is = ostrel::testutil::Http("POST", AzUrl("/api/v2/authz/is"), kIs);
    is_ok += is.status == 200 && is.body.find(kAllowed) != std::string::npos;
    check_ok += ostrel::testutil::Http(
                    "POST", "http://127.0.0.1:" + std::to_string(ds_http_) + "/api/v3/directory/check", kCheck)
                    .status == check_status;
  }
  EXPECT_GE(is_ok, kCalls * 99 / 100);
  EXPECT_GE(check_ok, kCalls * 99 / 100);
}

// A body that arrives slower than min_body_bytes_per_second (here the default, 16 KiB a second) is cut
// off after about a second, long before the read timeout (none here), over plain text and TLS, on
// either gateway; one that keeps the pace, however long it takes, is read and answered.
TEST_F(Availability, BodiesBelowTheMinimumRateAreCutOff) {
  ostrel::certs::Generator gen{ostrel::logger::Logger()};
  gen.SetKeyBitsForTesting(2048);
  const std::string crt = (dir_ / "gw.crt").string(), key = (dir_ / "gw.key").string();
  ASSERT_TRUE(gen.MakeDevCert({"ostrel-gateway", key, crt, (dir_ / "gw-ca.crt").string(), "", {}}));
  const std::string paced =
      std::string(kIs).substr(0, std::string(kIs).size() - 2) + R"(,"pad":")" + std::string(40 << 10, 'x') + "\"}}";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      ostrel::testutil::WaitChild(pid_, std::chrono::seconds(120));
      pid_ = -1;
    }
    tls_ = tls;
    ASSERT_NO_FATAL_FAILURE(
        Start("", tls ? ", certs: {tls_cert_path: \"" + crt + "\", tls_key_path: \"" + key + "\"}" : std::string()));
    for (const auto& [port, path] :
         {std::pair<int, const char*>{az_http_, "/api/v2/authz/is"}, {ds_http_, "/api/v3/directory/check"}}) {
      SCOPED_TRACE(path);
      RawConn slow(port, RawConn::Options{.tls = tls});
      ASSERT_TRUE(slow.ok());
      const auto cut = SendAt(slow, Head(path, 1 << 20), std::string(1 << 20, ' '), 1 << 10, std::chrono::seconds(4));
      EXPECT_GE(cut, std::chrono::milliseconds(800));
      EXPECT_LT(cut, std::chrono::seconds(3));
      // 40 KiB at 32 KiB a second: over a second long, read whole and answered.
      RawConn steady(port, RawConn::Options{.tls = tls});
      ASSERT_TRUE(steady.ok());
      const auto sent = SendAt(steady, Head(path, paced.size()), paced, 32 << 10, std::chrono::seconds(6));
      EXPECT_GE(sent, std::chrono::seconds(1));
      EXPECT_NE(StatusOf(steady.ReadUntil("\r\n", std::chrono::seconds(5))), 0);
    }
  }
}

// One address cannot take every connection: past its own cap it is refused, and once several
// addresses have filled all but the reserve, a new client still gets in.
TEST_F(Availability, OneAddressCannotTakeEveryConnection) {
  Start("", ", max_connections: 64, max_connections_per_client: 16");
  std::vector<std::unique_ptr<RawConn>> idle;
  int refused = 0;
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<RawConn>(az_http_, "127.0.0.2");
    ASSERT_TRUE(c->ok());
    if (i >= 16) refused += StatusOf(c->ReadUntil("\r\n\r\n", std::chrono::seconds(2))) == 503;
    idle.push_back(std::move(c));
  }
  EXPECT_EQ(refused, 84);
  // Three more addresses fill the places outside the reserve (16 + 16 + 16 + 12 of 60).
  for (const char* source : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 16; ++i) idle.push_back(std::make_unique<RawConn>(az_http_, source));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 3; ++i) EXPECT_THAT(Call(az_http_, Post("/api/v2/authz/is", kIs)), HasSubstr(kAllowed));
}

// An import stream whose client sends one relation and then nothing holds no other write back: a
// SetRelation over gRPC and over the gateway is answered at once while the stream stays open, and
// the stream, ended later, applies what it sent.
TEST_F(Availability, ASilentImportStreamHoldsNoWriteBack) {
  Start();
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(ds_grpc_), grpc::InsecureChannelCredentials());
  {
    model::SetManifestResponse resp;
    grpc::ClientContext ctx;
    auto w = model::Model::NewStub(channel)->SetManifest(&ctx, &resp);
    model::SetManifestRequest req;
    req.mutable_body()->set_data(
        "model:\n  version: 3\ntypes:\n  user: {}\n  doc:\n    relations:\n      viewer: user\n");
    ASSERT_TRUE(w->Write(req) && w->WritesDone());
    ASSERT_TRUE(w->Finish().ok());
  }
  auto relation = [](const std::string& object_id) {
    brevane::directory::common::v3::Relation r;
    r.set_object_type("doc");
    r.set_object_id(object_id);
    r.set_relation("viewer");
    r.set_subject_type("user");
    r.set_subject_id("u1");
    return r;
  };
  grpc::ClientContext import_ctx;
  auto stream = importer::Importer::NewStub(channel)->Import(&import_ctx);
  importer::ImportRequest req;
  req.set_op_code(importer::OPCODE_SET);
  *req.mutable_relation() = relation("imported");
  ASSERT_TRUE(stream->Write(req));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto stub = writer::Writer::NewStub(channel);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    writer::SetRelationRequest set;
    *set.mutable_relation() = relation("written" + std::to_string(i));
    writer::SetRelationResponse resp;
    const grpc::Status st = stub->SetRelation(&ctx, set, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  const std::string rest = R"({"relation":{"object_type":"doc","object_id":"rest","relation":"viewer",)"
                           R"("subject_type":"user","subject_id":"u1"}})";
  EXPECT_EQ(StatusOf(Call(ds_http_, Post("/api/v3/directory/relation", rest), "127.0.0.1", std::chrono::seconds(2))),
            200);

  ASSERT_TRUE(stream->WritesDone());
  importer::ImportResponse resp;
  uint64_t set = 0;
  while (stream->Read(&resp)) {
    if (resp.has_counter() && resp.counter().type() == "relation") set = resp.counter().set();
  }
  const grpc::Status st = stream->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(set, 1u);
  const std::string check =
      R"({"object_type":"doc","object_id":"imported","relation":"viewer","subject_type":"user","subject_id":"u1"})";
  EXPECT_THAT(Call(ds_http_, Post("/api/v3/directory/check", check)), ::testing::ContainsRegex(R"("check": ?true)"));
}

// A bundle activated while slow evaluations run waits for none of them and holds no fast call back:
// the authorizer downloads its bundle every second, and each download is activated (the server sends
// no etag) while sixteen evaluations that run until their deadline read the policy store.
TEST_F(Availability, BundleActivationsWaitForNoSlowEvaluation) {
  std::ofstream(dir_ / "bundle" / ".manifest") << R"({"lirra_version": 1})";
  BundleServer bundles(dir_ / "bundle");
  ASSERT_TRUE(bundles.ok());
  local_bundle_ = false;
  Start(", evaluation_timeout: 10s, config: {services: {t: {url: \"http://127.0.0.1:" + std::to_string(bundles.port()) +
        "\"}}, bundles: {t: {service: t, resource: /bundle.tar.gz, polling: {min_delay_seconds: 1, "
        "max_delay_seconds: 1}}}}");
  bool activated = false;
  for (int i = 0; i < 100 && !activated; ++i) {
    activated = Call(az_http_, Post("/api/v2/authz/is", kIs)).find(kAllowed) != std::string::npos;
    if (!activated) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(activated) << "the bundle was not activated";
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<RawConn>(az_http_, "127.0.0.2"));
    ASSERT_TRUE(slow.back()->Send(Post("/api/v2/authz/query", kSlowQuery)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int before = bundles.served();
  for (int i = 0; bundles.served() < before + 3 && i < 100; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(Call(az_http_, Post("/api/v2/authz/is", kIs), "127.0.0.1", std::chrono::seconds(2)),
                HasSubstr(kAllowed));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(bundles.served(), before + 3);
  // Activated while the slow evaluations ran: a second later the policy answers as before.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_THAT(Call(az_http_, Post("/api/v2/authz/is", kIs), "127.0.0.1", std::chrono::seconds(2)), HasSubstr(kAllowed));
  for (auto& c : slow) EXPECT_EQ(c->ReadUntil("HTTP/1.1", std::chrono::milliseconds(1)), "") << "a slow call ended";
}

// A downloaded bundle whose data would take more memory than the data bound once parsed (a 250 MiB
// array of zeros, a few hundred kilobytes compressed) is refused at each download, and the bundle
// active before keeps answering.
TEST_F(Availability, ADownloadedBundlePastTheDataBoundIsRefused) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "its time bounds are the server's own, which the thread sanitizer's slowdown passes; the default and "
                  "address-sanitizer builds run it";
#endif
  std::ofstream(dir_ / "bundle" / ".manifest") << R"({"roots": ["hello", "zeros"], "lirra_version": 1})";
  BundleServer bundles(dir_ / "bundle");
  ASSERT_TRUE(bundles.ok());
  local_bundle_ = false;
  Start(", config: {services: {t: {url: \"http://127.0.0.1:" + std::to_string(bundles.port()) +
        "\"}}, bundles: {t: {service: t, resource: /bundle.tar.gz, polling: {min_delay_seconds: 1, "
        "max_delay_seconds: 1}}}}");
  bool activated = false;
  for (int i = 0; i < 100 && !activated; ++i) {
    activated = Call(az_http_, Post("/api/v2/authz/is", kIs)).find(kAllowed) != std::string::npos;
    if (!activated) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(activated) << "the bundle was not activated";

  // The same roots, a policy that answers otherwise, and the data.
  const std::filesystem::path big = dir_ / "big";
  std::filesystem::create_directories(big / "hello");
  std::ofstream(big / "hello" / "policy.lirra") << "package hello\n\nallowed := false\n";
  std::ofstream(big / ".manifest") << R"({"roots": ["hello", "zeros"], "lirra_version": 1})";
  {
    std::ofstream data(big / "data.json");
    std::string block;
    for (int i = 0; i < (1 << 16); ++i) block += ",0";
    data << "{\"zeros\":[0";
    for (size_t written = 0; written < (size_t{250} << 20); written += block.size()) data << block;
    data << "]}";
  }
  ASSERT_TRUE(bundles.Use(big));
  std::filesystem::remove(big / "data.json");
  const int before = bundles.served();
  for (int i = 0; bundles.served() < before + 3 && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(bundles.served(), before + 3);
  // The last download had a second to be activated, had it not been refused.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_THAT(Call(az_http_, Post("/api/v2/authz/is", kIs)), HasSubstr(kAllowed));
  int status = 0;
  EXPECT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "ostreld exited";
}

// The processor time a process has used (user and system), in milliseconds, at the system's tick.
double ProcessorMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which is in parentheses and may hold spaces: the state is
  // the third field, user and system time the 14th and 15th.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The resident memory of a process, in MiB.
long RssMiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return 0;
}

// A query that builds strings of its input's 4 000 characters a million times: it would take far more
// memory than any bound lets it, and only a bound ends it.
std::string MemoryQueryInput() { return "{\"s\":\"" + std::string(4000, 'a') + "\"}"; }
constexpr const char* kMemoryQuery =
    R"q(x := count([y | some i in numbers.range(1, 1000000); y := concat("", [input.s, format_int(i, 10)])]))q";

// Queries that each may build up to their own bound, sent at once over REST and gRPC, together ask far
// more than the server's memory budget: the server stays up and near the budget, each of them is
// answered with its own bound's error or refused as busy with a clear error (HTTP 503 with
// Retry-After, gRPC RESOURCE_EXHAUSTED), fast calls are answered meanwhile, and afterwards a query
// that fits is answered.
TEST_F(Availability, OneMemoryBudgetBoundsEveryEvaluationAtOnce) {
  Start(", max_evaluation_bytes: 134217728", "", "max_memory_bytes: 268435456\n");
  ASSERT_FALSE(HasFatalFailure());
  const std::string rest_body = "{\"query\":" + nlohmann::json(kMemoryQuery).dump() +
                                ",\"input\":" + nlohmann::json(MemoryQueryInput()).dump() +
                                ",\"identity_context\":{\"type\":\"IDENTITY_TYPE_NONE\"}}";
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak.load(), RssMiB(pid_));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  constexpr int kEach = 6;
  std::vector<ostrel::testutil::HttpResult> rest(kEach);
  std::vector<grpc::Status> rpc(kEach);
  std::vector<std::thread> calls;
  for (int i = 0; i < kEach; ++i) {
    calls.emplace_back([&, i] { rest[i] = ostrel::testutil::Http("POST", AzUrl("/api/v2/authz/query"), rest_body); });
    calls.emplace_back([&, i] {
      auto stub = az::Authorizer::NewStub(
          grpc::CreateChannel("127.0.0.1:" + std::to_string(az_grpc_), grpc::InsecureChannelCredentials()));
      az::QueryRequest req;
      req.set_query(kMemoryQuery);
      req.set_input(MemoryQueryInput());
      req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
      grpc::ClientContext cc;
      cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      az::QueryResponse resp;
      rpc[i] = stub->Query(&cc, req, &resp);
    });
  }
  int fast = 0;
  for (int i = 0; i < 10; ++i, ++fast) {
    SCOPED_TRACE(i);
    EXPECT_THAT(Call(az_http_, Post("/api/v2/authz/is", kIs)), HasSubstr(kAllowed));
  }
  for (auto& c : calls) c.join();
  done = true;
  watch.join();
  int busy = 0;
  for (const auto& r : rest) {
    SCOPED_TRACE(r.body.substr(0, 300));
    EXPECT_THAT(r.body, HasSubstr("eval_budget_error"));
    if (r.status == 503) {
      ++busy;
      EXPECT_THAT(r.body, HasSubstr("E30018 server busy"));
      EXPECT_THAT(r.body, HasSubstr("memory for evaluations"));
      EXPECT_EQ(r.headers.count("retry-after"), 1u);
    } else {
      EXPECT_EQ(r.status, 400);  // its own bound
    }
  }
  for (const auto& st : rpc) {
    SCOPED_TRACE(st.error_message());
    EXPECT_THAT(st.error_message(), HasSubstr("eval_budget_error"));
    if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      ++busy;
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    }
  }
  EXPECT_GT(busy, 0);  // 12 bounds of 128 MiB cannot fit in 256 MiB
  // The budget with the server's own memory and what the allocator keeps beside it.
  EXPECT_LT(peak.load(), 256 + 400) << "MiB";
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "ostreld exited";
  EXPECT_THAT(
      Call(
          az_http_,
          Post("/api/v2/authz/query",
               R"q({"query":"x := count(numbers.range(1, 1000))","identity_context":{"type":"IDENTITY_TYPE_NONE"}})q")),
      HasSubstr("1000"));
}

// The memory a large evaluation took goes back to the system once it is answered, on the allocator the
// server is built with (tcmalloc, which the program links; the C library's where it does not): four
// such queries at once take the server hundreds of megabytes above where it was, and within seconds
// after their answers it is back near it.
TEST_F(Availability, TheMemoryOfLargeEvaluationsGoesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps the heap itself and quarantines what is freed";
#endif
  Start(", max_evaluation_bytes: 134217728");
  ASSERT_FALSE(HasFatalFailure());
  {
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    const std::string text{std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text.find("libtcmalloc_minimal") != std::string::npos, OSTRELD_TCMALLOC == 1);
  }
  const std::string body = "{\"query\":" + nlohmann::json(kMemoryQuery).dump() +
                           ",\"input\":" + nlohmann::json(MemoryQueryInput()).dump() +
                           ",\"identity_context\":{\"type\":\"IDENTITY_TYPE_NONE\"}}";
  EXPECT_THAT(Call(az_http_, Post("/api/v2/authz/is", kIs)), HasSubstr(kAllowed));
  const long before = RssMiB(pid_);
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak.load(), RssMiB(pid_));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<std::thread> calls;
  for (int i = 0; i < 4; ++i) {
    calls.emplace_back([&] {
      const auto r = ostrel::testutil::Http("POST", AzUrl("/api/v2/authz/query"), body);
      EXPECT_EQ(r.status, 400);
      EXPECT_THAT(r.body, HasSubstr("eval_budget_error"));
    });
  }
  for (auto& c : calls) c.join();
  done = true;
  watch.join();
  EXPECT_GT(peak.load(), before + 200) << "MiB: the evaluations took less memory than the test is about";
  long after = RssMiB(pid_);
  for (int i = 0; i < 100 && after >= before + 64; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = RssMiB(pid_);
  }
  EXPECT_LT(after, before + 64) << "MiB, from " << before << " MiB before and " << peak.load() << " MiB at the peak";
}

// On a server that may run on two processors, slow queries over REST and gRPC that need far more time
// together than their deadline gives run about two at a time: a legitimate one sent before them and
// at least the processors' worth of the others finish within their deadline, the rest are refused as
// busy (503 with Retry-After, RESOURCE_EXHAUSTED) while they may still retry, rather than all missing
// their deadline; fast calls stay fast.
TEST_F(Availability, SlowEvaluationsAreAdmittedByTheProcessors) {
  Start(", evaluation_timeout: 5s", "", "", 2);
  ASSERT_FALSE(HasFatalFailure());
  // About a second of a processor's time each. The work grows with the square of the range, sized from
  // the processor time the server spent on a sixth of it once warm (its first evaluations take half
  // as long again): the server's own time, read from the system, which a loaded machine does not
  // stretch as it stretches the time on the clock. 30 such calls within 5 s deadlines are 30 s of
  // work, of which two processors can do at most 10 s, however loaded the machine, so that most must
  // be refused. The first call, admitted before them, has a deadline that a loaded machine's clock
  // cannot pass (30 s).
  auto query_of = [](int n) {
    return "a := numbers.range(1, " + std::to_string(n) + "); x := count([1 | some i in a; some j in a; i == j])";
  };
  auto rest_body_of = [](const std::string& q) {
    return "{\"query\":" + nlohmann::json(q).dump() + ",\"identity_context\":{\"type\":\"IDENTITY_TYPE_NONE\"}}";
  };
  int range = 600;
  double calibration_ms = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const double cpu0 = ProcessorMs(pid_);
    const auto r = ostrel::testutil::Http("POST", AzUrl("/api/v2/authz/query"), rest_body_of(query_of(range)));
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    calibration_ms = ProcessorMs(pid_) - cpu0;
  }
  range = std::clamp(static_cast<int>(range * std::sqrt(1000 / std::max(calibration_ms, 10.0))), 300, 3000);
  const std::string slow_query = query_of(range);
  const std::string rest_body = rest_body_of(slow_query);
  auto rest_call = [&] { return ostrel::testutil::Http("POST", AzUrl("/api/v2/authz/query"), rest_body); };
  auto rpc_call = [&](std::chrono::seconds deadline) {
    auto stub = az::Authorizer::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(az_grpc_), grpc::InsecureChannelCredentials()));
    az::QueryRequest req;
    req.set_query(slow_query);
    req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + deadline);
    az::QueryResponse resp;
    return stub->Query(&cc, req, &resp);
  };
  const auto t0 = std::chrono::steady_clock::now();
  grpc::Status legit;
  double legit_s = 0;
  std::thread first([&] {
    legit = rpc_call(std::chrono::seconds(30));
    legit_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  constexpr int kEach = 15;
  std::vector<ostrel::testutil::HttpResult> rest(kEach);
  std::vector<grpc::Status> rpc(kEach);
  std::vector<std::thread> calls;
  for (int i = 0; i < kEach; ++i) {
    calls.emplace_back([&, i] { rest[i] = rest_call(); });
    calls.emplace_back([&, i] { rpc[i] = rpc_call(std::chrono::seconds(5)); });  // as the REST calls have
  }
  std::vector<double> fast_ms;
  for (int i = 0; i < 20; ++i) {
    const auto f0 = std::chrono::steady_clock::now();
    EXPECT_THAT(Call(az_http_, Post("/api/v2/authz/is", kIs)), HasSubstr(kAllowed));
    fast_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - f0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& c : calls) c.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  first.join();
  EXPECT_TRUE(legit.ok()) << "after " << legit_s << " s, range " << range << ": " << legit.error_message();
  int finished = 0, refused = 0, late = 0;
  for (const auto& r : rest) {
    if (r.status == 200) {
      ++finished;
    } else if (r.status == 503) {
      ++refused;
      EXPECT_THAT(r.body, HasSubstr("E30018 server busy"));
      EXPECT_EQ(r.headers.count("retry-after"), 1u);
    } else {
      ++late;
      EXPECT_EQ(r.status, 504) << r.body.substr(0, 300);
    }
  }
  for (const auto& st : rpc) {
    if (st.ok()) {
      ++finished;
    } else if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      ++refused;
      EXPECT_THAT(st.error_message(), HasSubstr("server busy"));
    } else {
      ++late;
      EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
    }
  }
  const std::string counts = std::to_string(finished) + " finished, " + std::to_string(refused) + " refused, " +
                             std::to_string(late) + " late; range " + std::to_string(range) + " from " +
                             std::to_string(calibration_ms) + " ms of processor time; the first call took " +
                             std::to_string(legit_s) + " s";
  // At most 10 s of the 30 s of work fit: the rest is refused, but for a few calls admitted just in
  // time that then ran longer than those before them.
  EXPECT_GT(refused, 0) << counts;
  EXPECT_LE(late, 3) << counts;
  // The other slot is free from the start, so the first of them is admitted, whatever the load; how
  // many more finish by the deadline depends on the load (on a loaded machine, none may).
  EXPECT_GE(finished + late, 1) << counts;
  // Every call with a deadline ends by it, refused at once or cut off there.
  EXPECT_LT(took, 5 + 5) << counts;
  std::sort(fast_ms.begin(), fast_ms.end());
  EXPECT_LT(fast_ms[fast_ms.size() / 2], 250) << "median of the fast calls, ms";
}

// --- answers ----------------------------------------------------------------------------------------

// A bundle of the test's policy and `items` objects of about 160 bytes each as data.bigdata.items, and
// a module of `rules` rules (its syntax tree far larger than its text) as the package big.
void WriteBigBundle(const std::filesystem::path& bundle, int items, int rules = 0) {
  std::filesystem::create_directories(bundle / "bigdata");
  std::ofstream data(bundle / "bigdata" / "data.json");
  data << "{\"items\":[";
  for (int i = 0; i < items; ++i) {
    data << (i > 0 ? "," : "") << "{\"id\":\"item-" << i << "\",\"size\":" << i * 7 % 100000
         << ",\"tags\":[\"red\",\"green\"],\"ok\":true,\"note\":\"" << std::string(96, 'n') << "\"}";
  }
  data << "]}";
  if (rules > 0) {
    std::filesystem::create_directories(bundle / "big");
    std::ofstream module(bundle / "big" / "policy.lirra");
    module << "package big\n\n";
    for (int i = 0; i < rules; ++i)
      module << "r" << i << " := {\"a\": [" << i << ", \"x\"]} if input.k == " << i << "\n";
  }
}

std::shared_ptr<grpc::Channel> AnswerChannel(int port, const std::string& ca_file) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  if (ca_file.empty()) {
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  }
  std::ifstream f(ca_file);
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(tls), args);
}

constexpr const char* kBigDataQuery =
    R"({"query":"x := data.bigdata.items","identity_context":{"type":"IDENTITY_TYPE_NONE"}})";

// What an answer takes is charged to the memory budget before it is built, on every transport (REST
// and gRPC, plain and TLS) and for every call that returns values: a query's result (here a bundle's
// data, which its evaluation only refers to), a residue and a policy listing larger than the budget
// are refused as busy (503 with Retry-After, RESOURCE_EXHAUSTED) and the server stays small; small
// answers beside them are answered; with room, the same large answers arrive whole and right.
TEST_F(Availability, AnswersDrawOnTheMemoryBudgetOnEveryTransport) {
  constexpr int kItems = 120'000;  // about 19 MB of data, a 26 MB answer over REST
  WriteBigBundle(dir_ / "bundle", kItems, 10000);
  ostrel::certs::Generator gen{ostrel::logger::Logger()};
  gen.SetKeyBitsForTesting(2048);
  const std::string crt = (dir_ / "gw.crt").string(), key = (dir_ / "gw.key").string(),
                    ca = (dir_ / "gw-ca.crt").string();
  ASSERT_TRUE(gen.MakeDevCert({"ostrel-gateway", key, crt, ca, "", {}}));
  const std::string certs = ", certs: {tls_cert_path: \"" + crt + "\", tls_key_path: \"" + key + "\"}";
  const std::string compile = R"({"query":"input.x == data.bigdata.items","unknowns":["input"],)"
                              R"("identity_context":{"type":"IDENTITY_TYPE_NONE"}})";
  for (bool tls : {false, true}) {
    for (bool room : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "TLS" : "plain") + (room ? ", room" : ", 12 MiB budget"));
      if (pid_ > 0) {
        kill(pid_, SIGTERM);
        ostrel::testutil::WaitChild(pid_, std::chrono::seconds(120));
        pid_ = -1;
      }
      tls_ = tls;
      az_grpc_extra_ = tls ? certs : "";
      ASSERT_NO_FATAL_FAILURE(Start("", tls ? certs : "", room ? "" : "max_memory_bytes: 12582912\n"));
      const std::string base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(az_http_);
      auto stub = az::Authorizer::NewStub(AnswerChannel(az_grpc_, tls ? ca : ""));
      const long started = RssMiB(pid_);
      const auto rest = ostrel::testutil::Http("POST", base + "/api/v2/authz/query", kBigDataQuery);
      az::QueryRequest q;
      q.set_query("x := data.bigdata.items");
      q.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
      grpc::ClientContext qc;
      az::QueryResponse qr;
      const grpc::Status qs = stub->Query(&qc, q, &qr);
      // Refused, the answers took nothing. (A residue is built by the partial evaluation before its
      // answer is counted, so the memory is measured before it.)
      const long after_queries = RssMiB(pid_);
      const auto residue = ostrel::testutil::Http("POST", base + "/api/v2/authz/compile", compile);
      const auto listing = ostrel::testutil::Http("GET", base + "/api/v2/policies");
      // An explanation grows with every step: 100 000 steps take far more than the budget.
      const auto traced = ostrel::testutil::Http(
          "POST", base + "/api/v2/authz/query",
          R"q({"query":"x := count([i | some i in numbers.range(1, 100000)])","options":{"trace":"TRACE_LEVEL_FULL"},)q"
          R"q("identity_context":{"type":"IDENTITY_TYPE_NONE"}})q");
      grpc::ClientContext lc;
      az::ListPoliciesRequest lq;
      az::ListPoliciesResponse lr;
      const grpc::Status ls = stub->ListPolicies(&lc, lq, &lr);
      if (!room) {
        for (const auto* r : {&rest, &residue, &listing, &traced}) {
          const std::string head = r->body.substr(0, 300);
          EXPECT_EQ(r->status, 503) << head;
          EXPECT_NE(head.find("E30018 server busy"), std::string::npos) << head;
          EXPECT_NE(head.find("memory"), std::string::npos) << head;
          EXPECT_EQ(r->headers.count("retry-after"), 1u);
        }
        for (const auto* st : {&qs, &ls}) {
          EXPECT_EQ(st->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st->error_message();
          EXPECT_THAT(st->error_message(), HasSubstr("E30018 server busy"));
        }
        // Small answers beside them.
        const auto small = ostrel::testutil::Http(
            "POST", base + "/api/v2/authz/query",
            R"q({"query":"x := count(data.bigdata.items)","identity_context":{"type":"IDENTITY_TYPE_NONE"}})q");
        EXPECT_EQ(small.status, 200) << small.body.substr(0, 300);
        EXPECT_NE(small.body.find("120000"), std::string::npos) << small.body.substr(0, 300);
        EXPECT_LT(after_queries, started + 32) << "MiB, from " << started << " MiB";
      } else {
        ASSERT_EQ(rest.status, 200) << rest.body.substr(0, 300);
        const auto doc = nlohmann::json::parse(rest.body);
        const auto& items = doc["response"]["result"][0]["bindings"]["x"];
        ASSERT_EQ(items.size(), static_cast<size_t>(kItems));
        EXPECT_EQ(items[kItems - 1]["id"], "item-" + std::to_string(kItems - 1));
        EXPECT_EQ(items[7]["size"], 49);
        EXPECT_EQ(items[7]["tags"], nlohmann::json::parse(R"(["red","green"])"));
        EXPECT_EQ(doc["trace"], nlohmann::json::array());
        ASSERT_TRUE(qs.ok()) << qs.error_message();
        const auto& x =
            qr.response().fields().at("result").list_value().values(0).struct_value().fields().at("bindings");
        const auto& list = x.struct_value().fields().at("x").list_value();
        ASSERT_EQ(list.values_size(), kItems);
        EXPECT_EQ(list.values(kItems - 1).struct_value().fields().at("id").string_value(),
                  "item-" + std::to_string(kItems - 1));
        EXPECT_EQ(list.values(7).struct_value().fields().at("size").number_value(), 49);
        EXPECT_EQ(residue.status, 200) << residue.body.substr(0, 300);
        EXPECT_NE(residue.body.find("item-119999"), std::string::npos);
        EXPECT_EQ(listing.status, 200) << listing.body.substr(0, 300);
        EXPECT_NE(listing.body.find("r9999"), std::string::npos);
        ASSERT_TRUE(ls.ok()) << ls.error_message();
        EXPECT_EQ(lr.result_size(), 2);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "ostreld exited";
    }
  }
}

// The answer path takes about the answer's own size: a query that returns a bundle's data of about
// 100 MB raises the server's memory by well under twice the answer over REST and over gRPC (the
// answer was copied five to seven times before), and the memory goes back once the answer is sent.
TEST_F(Availability, AnAnswerTakesAboutItsOwnSizeInMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps the heap itself and quarantines what is freed";
#endif
  WriteBigBundle(dir_ / "bundle", 600'000);
  Start();
  ASSERT_FALSE(HasFatalFailure());
  auto stub = az::Authorizer::NewStub(AnswerChannel(az_grpc_, ""));
  for (bool grpc_call : {false, true}) {
    SCOPED_TRACE(grpc_call ? "gRPC" : "REST");
    EXPECT_THAT(Call(az_http_, Post("/api/v2/authz/is", kIs)), HasSubstr(kAllowed));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long before = RssMiB(pid_);
    std::atomic<bool> done{false};
    std::atomic<long> peak{0};
    std::thread watch([&] {
      while (!done) {
        peak = std::max(peak.load(), RssMiB(pid_));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    size_t answer = 0;
    if (grpc_call) {
      az::QueryRequest q;
      q.set_query("x := data.bigdata.items");
      q.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
      grpc::ClientContext cc;
      az::QueryResponse qr;
      const grpc::Status st = stub->Query(&cc, q, &qr);
      ASSERT_TRUE(st.ok()) << st.error_message();
      answer = qr.ByteSizeLong();
    } else {
      const auto r = ostrel::testutil::Http("POST", AzUrl("/api/v2/authz/query"), kBigDataQuery);
      ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
      answer = r.body.size();
    }
    done = true;
    watch.join();
    const long answer_mib = static_cast<long>(answer >> 20);
    EXPECT_GT(answer_mib, 90);
    EXPECT_LT(peak.load() - before, answer_mib * 2)
        << "MiB above " << before << " MiB, for an answer of " << answer_mib << " MiB";
    long after = RssMiB(pid_);
    for (int i = 0; i < 100 && after >= before + 64; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      after = RssMiB(pid_);
    }
    EXPECT_LT(after, before + 64) << "MiB, from " << before << " MiB before and " << peak.load() << " at the peak";
  }
}

// A large answer of any other service is counted by its transport while the transport holds it: the
// directory graphs of 100 000 users (9 MB each) that their callers do not read take the memory budget
// (48 MiB) until they are sent, so the next searches are refused as busy (503 with Retry-After),
// where before the answers held nothing and every search went on; once the callers leave, a search is
// answered again.
TEST_F(Availability, TransportsCountTheLargeAnswersOfEveryService) {
  constexpr int kUsers = 100'000;
  Start();
  ASSERT_FALSE(HasFatalFailure());
  {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(ds_grpc_), grpc::InsecureChannelCredentials());
    model::SetManifestResponse resp;
    grpc::ClientContext ctx;
    auto w = model::Model::NewStub(channel)->SetManifest(&ctx, &resp);
    model::SetManifestRequest req;
    req.mutable_body()->set_data(
        "model:\n  version: 3\ntypes:\n  user: {}\n  group:\n    relations:\n      member: user\n");
    ASSERT_TRUE(w->Write(req) && w->WritesDone());
    ASSERT_TRUE(w->Finish().ok());
    grpc::ClientContext import_ctx;
    auto stream = importer::Importer::NewStub(channel)->Import(&import_ctx);
    importer::ImportRequest ir;
    ir.set_op_code(importer::OPCODE_SET);
    for (int i = 0; i < kUsers; ++i) {
      auto* r = ir.mutable_relation();
      r->set_object_type("group");
      r->set_object_id("g");
      r->set_relation("member");
      r->set_subject_type("user");
      r->set_subject_id("user-with-a-longer-name-" + std::to_string(i));
      ASSERT_TRUE(stream->Write(ir));
    }
    ASSERT_TRUE(stream->WritesDone());
    importer::ImportResponse ack;
    while (stream->Read(&ack)) {
    }
    ASSERT_TRUE(stream->Finish().ok());
  }
  kill(pid_, SIGTERM);
  ostrel::testutil::WaitChild(pid_, std::chrono::seconds(120));
  pid_ = -1;
  ASSERT_NO_FATAL_FAILURE(Start("", "", "max_memory_bytes: 50331648\n"));
  const std::string graph = "GET /api/v3/directory/graph/group/member/user?object_id=g HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> unread;
  int answered = 0, busy = 0;
  for (int i = 0; i < 10; ++i) {
    auto c = std::make_unique<RawConn>(ds_http_, RawConn::Options{.receive_buffer = 4096});
    ASSERT_TRUE(c->ok() && c->Send(graph));
    const std::string head = c->ReadUntil("\r\n\r\n", std::chrono::seconds(20));
    const int status = StatusOf(head);
    if (status == 200) ++answered;
    if (status == 503) {
      ++busy;
      EXPECT_NE(head.find("Retry-After"), std::string::npos) << head;
    }
    unread.push_back(std::move(c));
  }
  EXPECT_GT(answered, 0);
  EXPECT_GT(busy, 0) << answered << " answered";
  unread.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  grpc::ClientContext cc;
  brevane::directory::reader::v3::GetGraphRequest req;
  req.set_object_type("group");
  req.set_object_id("g");
  req.set_relation("member");
  req.set_subject_type("user");
  brevane::directory::reader::v3::GetGraphResponse resp;
  const grpc::Status st =
      brevane::directory::reader::v3::Reader::NewStub(AnswerChannel(ds_grpc_, ""))->GetGraph(&cc, req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.results_size(), kUsers);
}

// A batch of checks that needs far more processor time than its deadline gives stops at its call's
// end: at a gRPC deadline, and when the client of a REST batch or of an AuthZEN batch of evaluations
// leaves; the server is idle a moment later instead of running every entry to its end, and a server
// stopped in the middle of batches stops within its grace period.
TEST_F(Availability, BatchesOfChecksStopAtTheirCallsEnd) {
  Start("", "", "", 2);
  ASSERT_FALSE(HasFatalFailure());
  WideDirectory(20000);
  ASSERT_FALSE(HasFatalFailure());
  constexpr const char* kDeny =
      R"({"object_type":"document","object_id":"wide","relation":"can_read","subject_type":"user","subject_id":"nobody"})";
  const auto c0 = std::chrono::steady_clock::now();
  const std::string one = Call(ds_http_, Post("/api/v3/directory/check", kDeny), "127.0.0.1", std::chrono::seconds(20));
  ASSERT_THAT(one, ::testing::ContainsRegex(R"("check": ?false)")) << one;
  const double check_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
  // Entries for a minute of one processor at least.
  const int entries = std::clamp(static_cast<int>(60 / std::max(check_s, 0.001)), 500, 20000);
  std::string rest_checks = R"({"default":{"object_type":"document","object_id":"wide","relation":"can_read",)"
                            R"("subject_type":"user"},"checks":[)";
  std::string evaluations = R"({"subject":{"type":"user","id":"nobody"},"action":{"name":"can_read"},"evaluations":[)";
  reader::ChecksRequest batch;
  batch.mutable_default_()->set_object_type("document");
  batch.mutable_default_()->set_object_id("wide");
  batch.mutable_default_()->set_relation("can_read");
  batch.mutable_default_()->set_subject_type("user");
  for (int i = 0; i < entries; ++i) {
    rest_checks += std::string(i == 0 ? "" : ",") + R"({"subject_id":"nobody"})";
    evaluations += std::string(i == 0 ? "" : ",") + R"({"resource":{"type":"document","id":"wide"}})";
    batch.add_checks()->set_subject_id("nobody");
  }
  rest_checks += "]}";
  evaluations += "]}";
  auto stub = reader::Reader::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(ds_grpc_), grpc::InsecureChannelCredentials()));
  // The server's processor time in the second that follows the call's end, a moment after it.
  auto after_end = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return ServerCpuOver(std::chrono::seconds(1));
  };
  {
    SCOPED_TRACE("gRPC Checks at its deadline");
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    reader::ChecksResponse resp;
    const grpc::Status st = stub->Checks(&cc, batch, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
    EXPECT_LT(after_end(), 0.3) << "processor seconds used after the deadline; one check took " << check_s << " s";
  }
  for (const auto& [path, body] : {std::pair{std::string("/api/v3/directory/checks"), rest_checks},
                                   std::pair{std::string("/access/v1/evaluations"), evaluations}}) {
    SCOPED_TRACE(path + " whose client leaves");
    {
      RawConn c(ds_http_);
      ASSERT_TRUE(c.Send(Post(path, body)));
      EXPECT_EQ(c.ReadUntil("HTTP/1.1", std::chrono::seconds(1)), "") << "answered before its client left";
    }
    EXPECT_LT(after_end(), 0.3) << "processor seconds used after the client left";
  }
  {
    // Four batches that need two minutes of the server's processors at least: the stop ends them
    // within its grace period (30 s) instead of waiting for them.
    SCOPED_TRACE("a stop in the middle of batches");
    std::vector<std::thread> calls;
    for (int i = 0; i < 4; ++i) {
      calls.emplace_back([&] {
        grpc::ClientContext cc;
        cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
        reader::ChecksResponse resp;
        (void)stub->Checks(&cc, batch, &resp);
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto s0 = std::chrono::steady_clock::now();
    kill(pid_, SIGTERM);
    ostrel::testutil::WaitChild(pid_, std::chrono::seconds(90));
    pid_ = -1;
    EXPECT_LT(std::chrono::steady_clock::now() - s0, std::chrono::seconds(35));
    for (auto& t : calls) t.join();
  }
}

// Waiting slow calls are served by caller in turn: while one client address, or one gRPC connection,
// has thirty slow queries waiting on a server of two processors, a slow query of another caller
// waits about one run of the busy slots, not for the queue.
TEST_F(Availability, OneCallersQueueOfSlowCallsIsItsOwn) {
  Start(", evaluation_timeout: 120s", "", "", 2);
  ASSERT_FALSE(HasFatalFailure());
  auto query_of = [](int n) {
    return "a := numbers.range(1, " + std::to_string(n) + "); x := count([1 | some i in a; some j in a; i == j])";
  };
  auto rest_body_of = [](const std::string& q) {
    return "{\"query\":" + nlohmann::json(q).dump() + ",\"identity_context\":{\"type\":\"IDENTITY_TYPE_NONE\"}}";
  };
  // About a quarter of a second of one processor, as in the test of the gate.
  int range = 300;
  double run_s = 0;
  for (int round = 0; round < 2; ++round) {
    const auto c0 = std::chrono::steady_clock::now();
    const auto r = ostrel::testutil::Http("POST", AzUrl("/api/v2/authz/query"), rest_body_of(query_of(range)));
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    run_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
    if (round == 0) range = std::clamp(static_cast<int>(range * std::sqrt(0.25 / std::max(run_s, 0.001))), 150, 1200);
  }
  const std::string query = query_of(range);
  const std::string body = rest_body_of(query);
  auto local_channel = [&] {
    // A connection of its own for each channel.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(az_grpc_), grpc::InsecureChannelCredentials(), args);
  };
  auto grpc_query = [&](const std::shared_ptr<grpc::Channel>& ch) {
    az::QueryRequest req;
    req.set_query(query);
    req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    az::QueryResponse resp;
    return az::Authorizer::NewStub(ch)->Query(&cc, req, &resp);
  };
  constexpr int kQueued = 30;
  for (const bool rest : {true, false}) {
    SCOPED_TRACE(rest ? "REST, one client address" : "gRPC, one connection");
    std::vector<std::thread> queued;
    std::atomic<int> done{0};
    auto heavy = local_channel();
    for (int i = 0; i < kQueued; ++i) {
      queued.emplace_back([&] {
        if (rest) {
          RawConn c(az_http_, "127.0.0.2");
          EXPECT_TRUE(c.Send(Post("/api/v2/authz/query", body)));
          EXPECT_EQ(StatusOf(c.ReadUntil("\r\n\r\n", std::chrono::seconds(120))), 200);
        } else {
          EXPECT_TRUE(grpc_query(heavy).ok());
        }
        ++done;
      });
    }
    // The queue forms: every slow call past its first moments waits at the gate.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto l0 = std::chrono::steady_clock::now();
    const int finished_before = done.load();
    if (rest) {
      RawConn c(az_http_, "127.0.0.3");
      ASSERT_TRUE(c.Send(Post("/api/v2/authz/query", body)));
      EXPECT_EQ(StatusOf(c.ReadUntil("\r\n\r\n", std::chrono::seconds(120))), 200);
    } else {
      EXPECT_TRUE(grpc_query(local_channel()).ok());
    }
    const double legit_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - l0).count();
    const int ahead = done.load() - finished_before;
    for (auto& t : queued) t.join();
    // In arrival order it would wait for every one still queued, twenty and more; in turn, for those
    // running when it came and about one more (whatever the machine's load makes of each run's time).
    EXPECT_LE(ahead, 8) << ahead << " of the queued calls finished while it ran, in " << legit_s
                        << " s; one alone took " << run_s << " s; " << finished_before << " had finished before";
  }
}

// An export whose client stops reading ends once the client has taken nothing for the idle bound, as a
// failed call, and lets go of its stream and of the state it read: the client finds it cut short when
// it reads at last. One read at once, or with pauses shorter than the bound, comes whole.
TEST_F(Availability, AnUnreadExportEndsAfterItsIdleBound) {
  directory_ = ", export_idle_timeout: 1s";
  Start();
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kGroups = 20000;
  WideDirectory(kGroups);
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kRelations = 2 * kGroups + 1;
  // The flow-control window stays at its first size, so that the client holds little of the export
  // unread.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = exporter::Exporter::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(ds_grpc_), grpc::InsecureChannelCredentials(), args));
  // Reads the export, pausing for `pause` before it starts and after every `every` responses.
  auto export_all = [&](std::chrono::milliseconds pause, int every, int* count) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    exporter::ExportRequest req;
    req.set_options(16);  // relations
    auto stream = stub->Export(&cc, req);
    std::this_thread::sleep_for(pause);
    exporter::ExportResponse resp;
    *count = 0;
    while (stream->Read(&resp)) {
      if (++*count % every == 0) std::this_thread::sleep_for(pause);
    }
    return stream->Finish();
  };
  int count = 0;
  grpc::Status st = export_all(std::chrono::milliseconds(0), 1, &count);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(count, kRelations);
  st = export_all(std::chrono::milliseconds(300), kRelations / 6, &count);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(count, kRelations);
  st = export_all(std::chrono::seconds(3), kRelations, &count);
  EXPECT_FALSE(st.ok());
  EXPECT_LT(count, kRelations);
}

// Concurrent imports complete one after another: each stream passes what the memory budget lets it
// keep, or the stage bound, and stores as it comes in a transaction it holds to its end, while the
// others wait for their turn; a stream waiting for its turn holds none of them back, so none is
// refused for holding other writes back, nor as busy for the memory the others keep.
TEST_F(Availability, ConcurrentImportsCompleteOneAfterAnother) {
  directory_ = ", import_max_write_delay: 300ms, import_stage_bytes: 16777216";
  Start("", "", "max_memory_bytes: 134217728\n");
  ASSERT_FALSE(HasFatalFailure());
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(ds_grpc_), grpc::InsecureChannelCredentials());
  {
    model::SetManifestResponse resp;
    grpc::ClientContext ctx;
    auto w = model::Model::NewStub(channel)->SetManifest(&ctx, &resp);
    model::SetManifestRequest req;
    req.mutable_body()->set_data(
        "model:\n  version: 3\ntypes:\n  user: {}\n  doc:\n    relations:\n      viewer: user\n");
    ASSERT_TRUE(w->Write(req) && w->WritesDone());
    ASSERT_TRUE(w->Finish().ok());
  }
  constexpr int kImports = 8, kRelations = 40000;
  std::vector<grpc::Status> ended(kImports);
  std::vector<uint64_t> set(kImports, 0);
  std::vector<std::thread> imports;
  for (int k = 0; k < kImports; ++k) {
    imports.emplace_back([&, k] {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto own =
          grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(ds_grpc_), grpc::InsecureChannelCredentials(), args);
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
      auto stream = importer::Importer::NewStub(own)->Import(&ctx);
      importer::ImportRequest req;
      req.set_op_code(importer::OPCODE_SET);
      auto* r = req.mutable_relation();
      r->set_object_type("doc");
      r->set_relation("viewer");
      r->set_subject_type("user");
      r->set_subject_id("u" + std::to_string(k));
      for (int i = 0; i < kRelations; ++i) {
        r->set_object_id("d" + std::to_string(i));
        if (!stream->Write(req)) break;
      }
      stream->WritesDone();
      importer::ImportResponse resp;
      while (stream->Read(&resp)) {
        if (resp.has_counter() && resp.counter().type() == "relation") set[k] = resp.counter().set();
      }
      ended[k] = stream->Finish();
    });
  }
  for (auto& t : imports) t.join();
  for (int k = 0; k < kImports; ++k) {
    EXPECT_TRUE(ended[k].ok()) << "import " << k << ": " << ended[k].error_message();
    EXPECT_EQ(set[k], static_cast<uint64_t>(kRelations)) << "import " << k;
  }
  // What the last of them imported is there.
  const std::string check =
      R"({"object_type":"doc","object_id":"d39999","relation":"viewer","subject_type":"user","subject_id":"u7"})";
  EXPECT_THAT(Call(ds_http_, Post("/api/v3/directory/check", check)), ::testing::ContainsRegex(R"("check": ?true)"));
}

}  // namespace
