// The local directory as a client of ostreld sees it: the program started on a fresh database file,
// a manifest and relations written through the model and writer services, read back and checked
// through the reader, over gRPC and over the HTTP gateway, and still there after a restart.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "brevane/directory/model/v3/model.grpc.pb.h"
#include "brevane/directory/reader/v3/reader.grpc.pb.h"
#include "brevane/directory/writer/v3/writer.grpc.pb.h"
#include "internal/core/testing_os.h"
#include "ostreld/testutil/http_client.h"
#include "ostreld/testutil/raw_conn.h"

namespace {

using ostrel::testutil::ReservePort;

namespace model = brevane::directory::model::v3;
namespace reader = brevane::directory::reader::v3;
namespace writer = brevane::directory::writer::v3;

// The JSON text without white space.
std::string Compact(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out += c;
  }
  return out;
}

constexpr const char* kManifest = R"(model:
  version: 3
types:
  user: {}
  group:
    relations:
      member: user | group#member
  doc:
    relations:
      viewer: user | group#member
    permissions:
      can_view: viewer
)";

class DirectoryServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ostreld-directory-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    grpc_ = ReservePort();
    http_ = ReservePort();
    cfg_ = (dir_ / "ostrel.yaml").string();
    const std::string addr = "127.0.0.1:" + std::to_string(grpc_);
    std::ofstream(cfg_) << "version: 2\nlogging:\n  prod: true\n  log_level: error\ndirectory:\n  db_path: "
                        << (dir_ / "db" / "directory.db").string() << "\nremote_directory:\n  address: \"" << addr
                        << "\"\n  no_tls: true\napi:\n  services:\n    reader:\n      grpc:\n        listen_address: \""
                        << addr << "\"\n      gateway:\n        listen_address: \"127.0.0.1:" << http_
                        << "\"\n        http: true\n    writer:\n      grpc:\n        listen_address: \"" << addr
                        << "\"\n    model:\n      grpc:\n        listen_address: \"" << addr << "\"\n";
  }
  void TearDown() override {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  void Start() {
    pid_ = ostrel::testutil::SpawnWithOutput({OSTRELD_BINARY, "run", "-c", cfg_});
    ASSERT_GT(pid_, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60)));
    // The gateway listens once the servers are launched.
    for (int i = 0; i < 600; ++i) {
      if (ostrel::testutil::Http("GET", Url("/api/v3/directory/objects")).status != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "gateway not answering";
  }
  // Stops the server with SIGTERM; its exit status.
  int Stop() {
    if (pid_ <= 0) return 0;
    channel_.reset();
    kill(pid_, SIGTERM);
    const int code = ostrel::testutil::WaitChild(pid_, std::chrono::seconds(120)).Code();
    pid_ = -1;
    return code;
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_) + path; }

  bool Check(const std::string& oid, const std::string& sid, const std::string& rel = "can_view") {
    auto stub = reader::Reader::NewStub(channel_);
    reader::CheckRequest req;
    req.set_object_type("doc");
    req.set_object_id(oid);
    req.set_relation(rel);
    req.set_subject_type("user");
    req.set_subject_id(sid);
    reader::CheckResponse resp;
    grpc::ClientContext ctx;
    EXPECT_TRUE(stub->Check(&ctx, req, &resp).ok());
    return resp.check();
  }

  std::filesystem::path dir_;
  std::string cfg_;
  int grpc_ = 0, http_ = 0;
  pid_t pid_ = -1;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(DirectoryServer, WritesAreReadCheckedAndSearchedOverGrpcAndRest) {
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    auto stub = model::Model::NewStub(channel_);
    grpc::ClientContext ctx;
    model::SetManifestResponse resp;
    auto w = stub->SetManifest(&ctx, &resp);
    model::SetManifestRequest req;
    req.mutable_body()->set_data(kManifest);
    ASSERT_TRUE(w->Write(req));
    ASSERT_TRUE(w->WritesDone());
    auto st = w->Finish();
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  {
    auto stub = writer::Writer::NewStub(channel_);
    for (const auto& [oid, sid] : std::vector<std::pair<std::string, std::string>>{{"d1", "ann"}, {"d2", "ann"}}) {
      writer::SetRelationRequest req;
      auto* r = req.mutable_relation();
      r->set_object_type("doc");
      r->set_object_id(oid);
      r->set_relation("viewer");
      r->set_subject_type("user");
      r->set_subject_id(sid);
      writer::SetRelationResponse resp;
      grpc::ClientContext ctx;
      auto st = stub->SetRelation(&ctx, req, &resp);
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_FALSE(resp.result().etag().empty());
    }
    // A relation the model does not allow is refused with its coded error.
    writer::SetRelationRequest bad;
    bad.mutable_relation()->set_object_type("doc");
    bad.mutable_relation()->set_object_id("d1");
    bad.mutable_relation()->set_relation("owner");
    bad.mutable_relation()->set_subject_type("user");
    bad.mutable_relation()->set_subject_id("ann");
    writer::SetRelationResponse resp;
    grpc::ClientContext ctx;
    auto st = stub->SetRelation(&ctx, bad, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  EXPECT_TRUE(Check("d1", "ann"));
  EXPECT_FALSE(Check("d1", "ann", "nosuch"));

  // The same over HTTP: a relation written by REST, then checked, searched and read conditionally.
  using ostrel::testutil::Http;
  const std::vector<std::string> json = {"Content-Type: application/json"};
  auto set = Http("POST", Url("/api/v3/directory/relation"),
                  R"({"relation":{"object_type":"doc","object_id":"d3","relation":"viewer",)"
                  R"("subject_type":"user","subject_id":"bob"}})",
                  json);
  ASSERT_EQ(set.status, 200) << set.body;
  auto check = Http(
      "POST", Url("/api/v3/directory/check"),
      R"({"object_type":"doc","object_id":"d3","relation":"can_view","subject_type":"user","subject_id":"bob"})", json);
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_NE(Compact(check.body).find("\"check\":true"), std::string::npos) << check.body;
  EXPECT_TRUE(Check("d3", "bob"));
  auto graph = Http("GET", Url("/api/v3/directory/graph/doc/viewer/user?subject_id=ann"));
  ASSERT_EQ(graph.status, 200) << graph.body;
  EXPECT_NE(graph.body.find("d1"), std::string::npos);
  EXPECT_NE(graph.body.find("d2"), std::string::npos);
  const std::string relUrl =
      Url("/api/v3/directory/relation?object_type=doc&object_id=d3&relation=viewer&subject_type=user&subject_id=bob");
  auto rel = Http("GET", relUrl);
  ASSERT_EQ(rel.status, 200) << rel.body;
  const std::string body = Compact(rel.body);
  const auto at = body.find("\"etag\":\"");
  ASSERT_NE(at, std::string::npos) << rel.body;
  const std::string etag = body.substr(at + 8, body.find('"', at + 8) - at - 8);
  EXPECT_EQ(Http("GET", relUrl, "", {"If-None-Match: " + etag}).status, 304);
  auto missing = Http("GET", Url("/api/v3/directory/object/user/nobody"));
  EXPECT_EQ(missing.status, 404) << missing.body;

  // A restart serves what was written before.
  EXPECT_EQ(Stop(), 0);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(Check("d3", "bob"));
  EXPECT_TRUE(Check("d2", "ann"));
  EXPECT_FALSE(Check("d2", "bob"));
}

// Bad and hostile requests against the shipped layout, where reader, writer and model share one
// gateway and only the reader's entry carries its timeouts: the gateway runs with them whatever entry
// comes first; small bodies that would cost much (deep nesting), invalid UTF-8, trailing garbage,
// lone surrogates and bad page tokens are refused at once with 400.
TEST_F(DirectoryServer, HostileRequestsAreRefusedAtOnce) {
  const std::string addr = "127.0.0.1:" + std::to_string(grpc_);
  auto entry = [&](const std::string& name, const std::string& more) {
    return "    " + name + ":\n      grpc:\n        listen_address: \"" + addr +
           "\"\n      gateway:\n        listen_address: \"127.0.0.1:" + std::to_string(http_) +
           "\"\n        http: true\n" + more;
  };
  std::ofstream(cfg_) << "version: 2\nlogging:\n  prod: true\n  log_level: error\ndirectory:\n  db_path: "
                      << (dir_ / "db" / "directory.db").string() << "\nremote_directory:\n  address: \"" << addr
                      << "\"\n  no_tls: true\napi:\n  services:\n"
                      << entry("model", "")
                      << entry("reader", "        read_header_timeout: 1s\n        read_timeout: 2s\n")
                      << entry("writer", "");
  ASSERT_NO_FATAL_FAILURE(Start());
  using ostrel::testutil::Http;
  const std::vector<std::string> json = {"Content-Type: application/json"};
  {
    model::SetManifestResponse resp;
    grpc::ClientContext ctx;
    auto w = model::Model::NewStub(channel_)->SetManifest(&ctx, &resp);
    model::SetManifestRequest req;
    req.mutable_body()->set_data(kManifest);
    ASSERT_TRUE(w->Write(req) && w->WritesDone());
    ASSERT_TRUE(w->Finish().ok());
  }

  // A head sent one byte every 100 ms is cut by the reader's header timeout.
  {
    ostrel::testutil::RawConn slow(http_);
    ASSERT_TRUE(slow.Send("GET /api/v3/directory/objects HTTP/1.1\r\n"));
    bool cut = false;
    for (int i = 0; i < 100 && !cut; ++i) {
      cut = slow.WaitClosed(std::chrono::milliseconds(100)) || !slow.Send("x");
    }
    EXPECT_TRUE(cut) << "slow head not cut";
  }

  // Properties nested far deeper than any record needs, as arrays and as objects.
  const int depth = 100000;
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  std::string objects;
  for (int i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(depth, '}');
  for (const std::string& value : {arrays, objects}) {
    auto r = Http("POST", Url("/api/v3/directory/object"),
                  R"({"object":{"type":"user","id":"deep","properties":{"p":)" + value + "}}}", json);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
  }
  auto shallow = Http("POST", Url("/api/v3/directory/object"),
                      R"({"object":{"type":"user","id":"ok","properties":{"p":[[[{"q":[1]}]]]}}})", json);
  EXPECT_EQ(shallow.status, 200) << shallow.body;

  const std::string check =
      R"({"object_type":"doc","object_id":"d1","relation":"can_view","subject_type":"user","subject_id":"ann"})";
  struct Case {
    std::string name, method, path, body;
    std::string want;  // in the answer
  } cases[] = {
      {"invalid UTF-8 in a path parameter", "GET", "/api/v3/directory/object/user/%ff%fe", "", ""},
      {"trailing garbage", "POST", "/api/v3/directory/check", check + "xyz", "invalid JSON body"},
      {"second value", "POST", "/api/v3/directory/check", check + check, "invalid JSON body"},
      {"lone surrogate", "POST", "/api/v3/directory/check",
       R"({"object_type":"doc","object_id":"\ud800","relation":"can_view","subject_type":"user","subject_id":"a"})",
       "invalid JSON body"},
      {"oversized page token", "GET", "/api/v3/directory/objects?page.size=10&page.token=" + std::string(5000, 'a'), "",
       "page token"},
      {"foreign page token", "GET", "/api/v3/directory/objects?object_type=user&page.size=10&page.token=doc:zz", "",
       "page token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Http(c.method, Url(c.path), c.body, json);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(c.want), std::string::npos) << r.body;
  }
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
