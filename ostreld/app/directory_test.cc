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
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <gtest/gtest.h>

#include "brevane/authorizer/v2/authorizer.grpc.pb.h"
#include "brevane/directory/exporter/v3/exporter.grpc.pb.h"
#include "brevane/directory/importer/v3/importer.grpc.pb.h"
#include "brevane/directory/model/v3/model.grpc.pb.h"
#include "brevane/directory/reader/v3/reader.grpc.pb.h"
#include "brevane/directory/writer/v3/writer.grpc.pb.h"
#include "internal/azm/worlds.h"
#include "internal/core/testing_os.h"
#include "ostreld/testutil/http_client.h"
#include "ostreld/testutil/raw_conn.h"

namespace {

using ostrel::testutil::ReservePort;

namespace az = brevane::authorizer::v2;
namespace exporter = brevane::directory::exporter::v3;
namespace importer = brevane::directory::importer::v3;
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
  // The whole directory (reader with its gateway, writer, model, importer, exporter) and an
  // authorizer reading it, whose ports are az_grpc_ and az_http_; `pexo`: more keys of that section,
  // YAML flow style.
  void WriteFullConfig(const std::string& pexo = "") {
    const std::string addr = "127.0.0.1:" + std::to_string(grpc_);
    az_grpc_ = ReservePort();
    az_http_ = ReservePort();
    std::ofstream(cfg_) << "version: 2\nlogging: {prod: true, log_level: error}\n"
                        << "directory: {db_path: \"" << (dir_ / "db" / "directory.db").string() << "\"}\n"
                        << "remote_directory: {address: \"" << addr << "\", no_tls: true}\n"
                        << "pexo: {instance_id: test" << pexo << "}\n"
                        << "api:\n  services:\n"
                        << "    reader: {grpc: {listen_address: \"" << addr << "\"}, gateway: {listen_address: "
                        << "\"127.0.0.1:" << http_ << "\", http: true}}\n"
                        << "    writer: {grpc: {listen_address: \"" << addr << "\"}}\n"
                        << "    model: {grpc: {listen_address: \"" << addr << "\"}}\n"
                        << "    importer: {grpc: {listen_address: \"" << addr << "\"}}\n"
                        << "    exporter: {grpc: {listen_address: \"" << addr << "\"}}\n"
                        << "    authorizer: {grpc: {listen_address: \"127.0.0.1:" << az_grpc_
                        << "\"}, gateway: {listen_address: \"127.0.0.1:" << az_http_ << "\", http: true}}\n";
  }
  // Sets the manifest over gRPC.
  void SetManifest(const char* text = kManifest) {
    model::SetManifestResponse resp;
    grpc::ClientContext ctx;
    auto w = model::Model::NewStub(channel_)->SetManifest(&ctx, &resp);
    model::SetManifestRequest req;
    req.mutable_body()->set_data(text);
    ASSERT_TRUE(w->Write(req) && w->WritesDone());
    ASSERT_TRUE(w->Finish().ok());
  }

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
  int grpc_ = 0, http_ = 0, az_grpc_ = 0, az_http_ = 0;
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
  ASSERT_NO_FATAL_FAILURE(SetManifest());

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

// Properties nested `levels` deep, the properties themselves the first level: {"p": ...} holding
// levels - 1 containers, objects or arrays by turns when `mixed`, else objects; the innermost holds
// the text "leaf". The JSON text and the message.
std::string DeepJSON(int levels, bool mixed) {
  std::string open, close;
  for (int i = 1; i < levels; ++i) {
    if (mixed && i % 2 == 0) {
      open += "[";
      close = "]" + close;
    } else {
      open += R"({"a":)";
      close = "}" + close;
    }
  }
  return R"({"p":)" + open + R"("leaf")" + close + "}";
}
google::protobuf::Struct DeepStruct(int levels, bool mixed) {
  google::protobuf::Struct s;
  google::protobuf::Value* v = &(*s.mutable_fields())["p"];
  for (int i = 1; i < levels; ++i) {
    v = mixed && i % 2 == 0 ? v->mutable_list_value()->add_values()
                            : &(*v->mutable_struct_value()->mutable_fields())["a"];
  }
  v->set_string_value("leaf");
  return s;
}

// Object properties as deep as a write takes are read back whole by every route: REST (one object,
// a page, a relation with its objects), gRPC (one object, a page, the export stream) and ds.object
// in a policy; one level deeper is refused with INVALID_ARGUMENT (400 over REST) by the writer, by
// the importer record by record while the stream goes on, and nothing of it is stored.
TEST_F(DirectoryServer, PropertiesAsDeepAsAWriteTakesAreReadBackByEveryRoute) {
  WriteFullConfig();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(SetManifest());
  using ostrel::testutil::Http;
  const std::vector<std::string> json = {"Content-Type: application/json"};
  constexpr int kBound = 30;
  auto writer = writer::Writer::NewStub(channel_);
  auto reader = reader::Reader::NewStub(channel_);
  auto set = [&](const std::string& id, int levels, bool mixed) {
    writer::SetObjectRequest req;
    req.mutable_object()->set_type("user");
    req.mutable_object()->set_id(id);
    *req.mutable_object()->mutable_properties() = DeepStruct(levels, mixed);
    writer::SetObjectResponse resp;
    grpc::ClientContext ctx;
    return writer->SetObject(&ctx, req, &resp);
  };
  auto get = [&](const std::string& id, brevane::directory::common::v3::Object* out) {
    reader::GetObjectRequest req;
    req.set_object_type("user");
    req.set_object_id(id);
    reader::GetObjectResponse resp;
    grpc::ClientContext ctx;
    auto st = reader->GetObject(&ctx, req, &resp);
    if (out != nullptr) *out = resp.result();
    return st;
  };
  // Written over gRPC, over REST and by the importer, as deep as the bound and one level deeper.
  std::vector<std::pair<std::string, bool>> stored;  // id, mixed
  for (const bool mixed : {false, true}) {
    const std::string kind = mixed ? "mixed" : "objects";
    auto ok = set("grpc-" + kind, kBound, mixed);
    EXPECT_TRUE(ok.ok()) << ok.error_message();
    stored.emplace_back("grpc-" + kind, mixed);
    auto deep = set("grpc-deep-" + kind, kBound + 1, mixed);
    EXPECT_EQ(deep.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(deep.error_message(),
                ::testing::HasSubstr(R"(E20009 invalid object: "properties": nested deeper than 30 levels)"));
    EXPECT_EQ(get("grpc-deep-" + kind, nullptr).error_code(), grpc::StatusCode::NOT_FOUND);

    auto rest = Http(
        "POST", Url("/api/v3/directory/object"),
        R"({"object":{"type":"user","id":"rest-)" + kind + R"(","properties":)" + DeepJSON(kBound, mixed) + "}}", json);
    EXPECT_EQ(rest.status, 200) << rest.body.substr(0, 300);
    stored.emplace_back("rest-" + kind, mixed);
    auto rest_deep = Http("POST", Url("/api/v3/directory/object"),
                          R"({"object":{"type":"user","id":"rest-deep-)" + kind + R"(","properties":)" +
                              DeepJSON(kBound + 1, mixed) + "}}",
                          json);
    EXPECT_EQ(rest_deep.status, 400) << rest_deep.body.substr(0, 300);
    EXPECT_EQ(get("rest-deep-" + kind, nullptr).error_code(), grpc::StatusCode::NOT_FOUND);
  }
  {
    grpc::ClientContext ctx;
    auto stream = importer::Importer::NewStub(channel_)->Import(&ctx);
    for (const auto& [id, levels] : std::vector<std::pair<std::string, int>>{
             {"import-objects", kBound}, {"import-deep", kBound + 1}, {"import-after", 1}}) {
      importer::ImportRequest req;
      req.set_op_code(importer::OPCODE_SET);
      req.mutable_object()->set_type("user");
      req.mutable_object()->set_id(id);
      *req.mutable_object()->mutable_properties() = DeepStruct(levels, false);
      ASSERT_TRUE(stream->Write(req));
    }
    ASSERT_TRUE(stream->WritesDone());
    importer::ImportResponse resp;
    std::vector<std::string> refused;
    while (stream->Read(&resp)) {
      if (resp.has_status()) refused.push_back(std::to_string(resp.status().code()) + " " + resp.status().msg());
    }
    EXPECT_TRUE(stream->Finish().ok());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_THAT(refused[0], ::testing::StartsWith("3 "));
    EXPECT_THAT(refused[0], ::testing::HasSubstr("nested deeper than 30 levels"));
    stored.emplace_back("import-objects", false);
    EXPECT_EQ(get("import-deep", nullptr).error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_TRUE(get("import-after", nullptr).ok());
  }

  // Read back by every route, whole.
  std::map<std::string, std::string> exported;
  {
    exporter::ExportRequest req;
    req.set_options(exporter::OPTION_DATA_OBJECTS);
    grpc::ClientContext ctx;
    auto stream = exporter::Exporter::NewStub(channel_)->Export(&ctx, req);
    exporter::ExportResponse resp;
    while (stream->Read(&resp)) {
      if (resp.has_object()) exported[resp.object().id()] = resp.object().properties().SerializeAsString();
    }
    EXPECT_TRUE(stream->Finish().ok());
  }
  auto page = Http("GET", Url("/api/v3/directory/objects?object_type=user&page.size=100"));
  EXPECT_EQ(page.status, 200) << page.body.substr(0, 300);
  {
    reader::GetObjectsRequest req;
    req.set_object_type("user");
    reader::GetObjectsResponse resp;
    grpc::ClientContext ctx;
    auto st = reader->GetObjects(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.results_size(), static_cast<int>(stored.size()) + 1);
  }
  for (const auto& [id, mixed] : stored) {
    SCOPED_TRACE(id);
    const std::string want = DeepStruct(kBound, mixed).SerializeAsString();
    brevane::directory::common::v3::Object got;
    auto st = get(id, &got);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(got.properties().SerializeAsString(), want);
    EXPECT_EQ(exported[id], want);
    auto one = Http("GET", Url("/api/v3/directory/object/user/" + id));
    EXPECT_EQ(one.status, 200) << one.body.substr(0, 300);
    EXPECT_EQ(Compact(one.body).find(R"("properties":)" + DeepJSON(kBound, mixed)) != std::string::npos, true);
    EXPECT_NE(page.body.find("\"" + id + "\""), std::string::npos);
    auto rel = Http("POST", Url("/api/v3/directory/relation"),
                    R"({"relation":{"object_type":"doc","object_id":"d-)" + id +
                        R"(","relation":"viewer","subject_type":"user","subject_id":")" + id + R"("}})",
                    json);
    EXPECT_EQ(rel.status, 200) << rel.body.substr(0, 300);
    auto with_objects = Http("GET", Url("/api/v3/directory/relation?object_type=doc&object_id=d-" + id +
                                        "&relation=viewer&subject_type=user&subject_id=" + id + "&with_objects=true"));
    EXPECT_EQ(with_objects.status, 200) << with_objects.body.substr(0, 300);
    EXPECT_NE(Compact(with_objects.body).find(DeepJSON(kBound, mixed)), std::string::npos);
    // A policy reads the object to its innermost value.
    std::string path = mixed ? "" : ".p";
    for (int i = 1; i < kBound && !mixed; ++i) path += ".a";
    auto query =
        Http("POST", "http://127.0.0.1:" + std::to_string(az_http_) + "/api/v2/authz/query",
             R"({"query":"x := ds.object({\"object_type\":\"user\",\"object_id\":\")" + id + R"(\"}))" +
                 (mixed ? ".id" : ".properties" + path) + R"(","identity_context":{"type":"IDENTITY_TYPE_NONE"}})",
             json);
    EXPECT_EQ(query.status, 200) << query.body.substr(0, 300);
    EXPECT_NE(Compact(query.body).find(mixed ? "\"x\":\"" + id + "\"" : "\"x\":\"leaf\""), std::string::npos)
        << query.body.substr(0, 300);
  }
  EXPECT_EQ(Stop(), 0);
}

// Requests a caller got wrong are answered as the caller's mistake, with the reason, on every
// service: bytes that do not decode (invalid UTF-8 in a text, a Struct nested 90 deep, a message cut
// short) give INVALID_ARGUMENT naming the fault, a manifest piece past the chunk bound gives
// INVALID_ARGUMENT and stores nothing, and a query parameter that does not unescape (a page token, a
// type filter) is refused with 400 instead of being dropped.
TEST_F(DirectoryServer, CallersMistakesAreInvalidArguments) {
  WriteFullConfig();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(SetManifest());
  auto az = grpc::CreateChannel("127.0.0.1:" + std::to_string(az_grpc_), grpc::InsecureChannelCredentials());
  ASSERT_TRUE(az->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60)));

  reader::CheckRequest bad_text;
  bad_text.set_object_type("doc\xff");
  writer::SetObjectRequest deep;
  deep.mutable_object()->set_type("user");
  deep.mutable_object()->set_id("deep");
  *deep.mutable_object()->mutable_properties() = DeepStruct(90, false);
  // IsRequest: resource_context (field 3) the same Struct.
  const std::string deep_struct = deep.object().properties().SerializeAsString();
  std::string deep_is = "\x1a";
  for (size_t n = deep_struct.size();; n >>= 7) {
    deep_is.push_back(static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
    if (n <= 0x7f) break;
  }
  deep_is += deep_struct;
  struct Case {
    const char* name;
    std::shared_ptr<grpc::Channel> channel;
    std::string method, bytes, want;
  } cases[] = {
      {"invalid UTF-8", channel_, "/brevane.directory.reader.v3.Reader/Check", bad_text.SerializeAsString(),
       "grpc: failed to unmarshal the received message: proto: field brevane.directory.reader.v3.CheckRequest."
       "object_type contains invalid UTF-8"},
      {"a Struct 90 deep", channel_, "/brevane.directory.writer.v3.Writer/SetObject", deep.SerializeAsString(),
       "grpc: failed to unmarshal the received message: proto: exceeded maximum recursion depth"},
      {"cut short", channel_, "/brevane.directory.writer.v3.Writer/SetObject", std::string("\x0a\x05\x0a\x01u", 5),
       "grpc: failed to unmarshal the received message: unexpected EOF"},
      {"AuthZEN, cut short", channel_, "/authzen.access.v1.Access/Evaluation", std::string("\x0a\x05\x0a", 3),
       "grpc: error unmarshalling request of type authzen.access.v1.EvaluationRequest: unexpected EOF"},
      {"authorizer, invalid UTF-8", az, "/brevane.authorizer.v2.Authorizer/Is", std::string("\x0a\x03\x0a\x01\xff", 5),
       "grpc: error unmarshalling request of type brevane.authorizer.v2.IsRequest: proto: field "
       "brevane.authorizer.v2.api.PolicyContext.path contains invalid UTF-8"},
      {"authorizer, a Struct 90 deep", az, "/brevane.authorizer.v2.Authorizer/Is", deep_is,
       "grpc: error unmarshalling request of type brevane.authorizer.v2.IsRequest: proto: exceeded maximum "
       "recursion depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    grpc::Slice slice(c.bytes);
    grpc::ByteBuffer in(&slice, 1), out;
    grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        c.channel.get(), grpc::internal::RpcMethod(c.method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC), &ctx, in,
        &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), c.want);
  }

  // A manifest sent as one piece of 168 KB.
  {
    std::string big = std::string(kManifest) + "# " + std::string(168000, 'x') + "\n";
    big.replace(big.find("  user: {}"), 10, "  person: {}");
    model::SetManifestResponse resp;
    grpc::ClientContext ctx;
    auto w = model::Model::NewStub(channel_)->SetManifest(&ctx, &resp);
    model::SetManifestRequest req;
    req.mutable_body()->set_data(big);
    EXPECT_TRUE(w->Write(req));
    (void)w->WritesDone();
    auto st = w->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(st.error_message(),
                ::testing::HasSubstr("E20015 invalid argument: data size exceeds max chunk size of 65536 bytes"));
    auto manifest = ostrel::testutil::Http("GET", Url("/api/v3/directory/manifest"));
    EXPECT_EQ(manifest.body.find("person"), std::string::npos);
  }

  // Query parameters that do not unescape, beside a token that unescapes but is none of this listing.
  for (const auto& [query, want] : std::vector<std::pair<std::string, std::string>>{
           {"page.token=%%%%garbage", R"(invalid URL escape \"%%%\")"},
           {"object_type=user&page.token=ab%2", R"(invalid URL escape \"%2\")"},
           {"object_type=%zz", R"(invalid URL escape \"%zz\")"},
           {"page.token=garbage", "E20041"},
       }) {
    SCOPED_TRACE(query);
    auto r = ostrel::testutil::Http("GET", Url("/api/v3/directory/objects?" + query));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(want), std::string::npos) << r.body;
  }
  // An open connection would hold the server's graceful stop to its grace period.
  az.reset();
  for (Case& c : cases) c.channel.reset();
  EXPECT_EQ(Stop(), 0);
}

// Each rule holds when the directory's answer is a denial; the check team:t1#blocked@user:ann ends at
// the bound on the objects a wildcard below an arrow stands for, and the traced membership of ann in
// g0 at the bound on a trace's size.
constexpr const char* kBoundsPolicy = R"(package bounds

blocked := {"object_type": "team", "object_id": "t1", "relation": "blocked", "subject_type": "user", "subject_id": "ann"}

evaluation := {"subject": {"type": "user", "id": "ann"}, "action": {"name": "blocked"}, "resource": {"type": "team", "id": "t1"}}

check if not ds.check(blocked)

traced if not ds.check({"object_type": "group", "object_id": "g0", "relation": "member", "subject_type": "user", "subject_id": "ann", "trace": true})

checks if not ds.checks({"checks": [blocked]}).checks[0].check

az_evaluation if not az.evaluation(evaluation).decision

az_evaluations if not az.evaluations({"evaluations": [evaluation]}).evaluations[0].decision

az_action_search if count(az.action_search({"subject": {"type": "user", "id": "ann"}, "resource": {"type": "team", "id": "t1"}}).results) == 0

plain if not ds.check({"object_type": "doc", "object_id": "d1", "relation": "view", "subject_type": "user", "subject_id": "ann"})
)";

// A check that ends at one of its bounds is no denial: run by a policy's built-in (ds.check, ds.checks,
// the AuthZEN built-ins) it ends the evaluation with a budget error, 400 E30010 over REST and
// INVALID_ARGUMENT over gRPC, so that `not` never turns it into a grant; the same check asked of the
// directory directly, over REST and gRPC and through the AuthZEN API, still answers false with the
// bound's error as the reason. A plain denial stays a denial for the policy.
TEST_F(DirectoryServer, AChecksBoundEndsThePolicyAndIsAReasonForDirectCallers) {
  std::filesystem::create_directories(dir_ / "bundle" / "bounds");
  std::ofstream(dir_ / "bundle" / "bounds" / "policy.lirra") << kBoundsPolicy;
  WriteFullConfig(", local_bundles: {paths: [\"" + (dir_ / "bundle").string() + "\"]}");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(SetManifest(ostrel::azm::worlds::kBoundsManifest));
  {
    // One doc more than a wildcard below an arrow may stand for.
    grpc::ClientContext ctx;
    auto stream = importer::Importer::NewStub(channel_)->Import(&ctx);
    for (const auto& [ot, oid, rel, st, sid, srel] : ostrel::azm::worlds::BoundsRelations((1 << 16) + 1)) {
      importer::ImportRequest req;
      req.set_op_code(importer::OPCODE_SET);
      auto* m = req.mutable_relation();
      m->set_object_type(ot);
      m->set_object_id(oid);
      m->set_relation(rel);
      m->set_subject_type(st);
      m->set_subject_id(sid);
      m->set_subject_relation(srel);
      ASSERT_TRUE(stream->Write(req));
    }
    ASSERT_TRUE(stream->WritesDone());
    importer::ImportResponse resp;
    while (stream->Read(&resp)) EXPECT_FALSE(resp.has_status()) << resp.status().msg();
    auto st = stream->Finish();
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  using ostrel::testutil::Http;
  const std::vector<std::string> json = {"Content-Type: application/json"};
  const std::string fan_out =
      "E20024 graph depth exceeded: check of team:t1#blocked@user:ann: the wildcard doc:* below an arrow stands for "
      "more than 65536 objects";
  const std::string trace = "E20024 graph depth exceeded: the trace of check group:g0#member@user:ann exceeds";

  // Asked directly, the directory answers false with the bound as the reason.
  {
    auto check =
        Http("POST", Url("/api/v3/directory/check"),
             R"({"object_type":"team","object_id":"t1","relation":"blocked","subject_type":"user","subject_id":"ann"})",
             json);
    EXPECT_EQ(check.status, 200) << check.body;
    EXPECT_THAT(Compact(check.body), ::testing::HasSubstr("\"check\":false"));
    EXPECT_THAT(check.body, ::testing::HasSubstr(fan_out));
    auto eval = Http("POST", Url("/access/v1/evaluation"),
                     R"({"subject":{"type":"user","id":"ann"},"action":{"name":"blocked"},)"
                     R"("resource":{"type":"team","id":"t1"}})",
                     json);
    EXPECT_EQ(eval.status, 200) << eval.body;
    EXPECT_THAT(Compact(eval.body), ::testing::HasSubstr("\"decision\":false"));
    EXPECT_THAT(eval.body, ::testing::HasSubstr(fan_out));
    reader::CheckRequest req;
    req.set_object_type("group");
    req.set_object_id("g0");
    req.set_relation("member");
    req.set_subject_type("user");
    req.set_subject_id("ann");
    req.set_trace(true);
    reader::CheckResponse resp;
    grpc::ClientContext ctx;
    auto st = reader::Reader::NewStub(channel_)->Check(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_FALSE(resp.check());
    EXPECT_THAT(resp.context().fields().at("reason").string_value(), ::testing::StartsWith(trace));
  }

  // Run by a policy, the bound ends the evaluation.
  auto az_channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(az_grpc_), grpc::InsecureChannelCredentials());
  ASSERT_TRUE(az_channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60)));
  auto authorizer = az::Authorizer::NewStub(az_channel);
  struct Case {
    const char* decision;
    std::string bound;  // empty: a plain denial, which the rule turns into true
  } cases[] = {
      {"check", fan_out},
      {"traced", trace},
      {"checks", fan_out},
      {"az_evaluation", fan_out},
      {"az_evaluations", fan_out},
      {"az_action_search", fan_out},
      {"plain", ""},
  };
  auto ask = [&](const Case& c) {
    SCOPED_TRACE(c.decision);
    auto rest = Http("POST", "http://127.0.0.1:" + std::to_string(az_http_) + "/api/v2/authz/is",
                     R"({"identity_context":{"type":"IDENTITY_TYPE_NONE"},)"
                     R"("policy_context":{"path":"bounds","decisions":[")" +
                         std::string(c.decision) + R"("]}})",
                     json);
    az::IsRequest req;
    req.mutable_identity_context()->set_type(brevane::authorizer::v2::api::IDENTITY_TYPE_NONE);
    req.mutable_policy_context()->set_path("bounds");
    req.mutable_policy_context()->add_decisions(c.decision);
    az::IsResponse resp;
    grpc::ClientContext ctx;
    auto st = authorizer->Is(&ctx, req, &resp);
    if (c.bound.empty()) {
      EXPECT_EQ(rest.status, 200) << rest.body;
      EXPECT_THAT(Compact(rest.body), ::testing::HasSubstr("\"is\":true"));
      ASSERT_TRUE(st.ok()) << st.error_message();
      ASSERT_EQ(resp.decisions_size(), 1);
      EXPECT_TRUE(resp.decisions(0).is());
      return;
    }
    EXPECT_EQ(rest.status, 400) << rest.body;
    EXPECT_THAT(rest.body, ::testing::HasSubstr("E30010"));
    EXPECT_THAT(rest.body, ::testing::HasSubstr("eval_budget_error"));
    EXPECT_THAT(rest.body, ::testing::HasSubstr(c.bound));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
    EXPECT_THAT(st.error_message(), ::testing::HasSubstr("E30010"));
    EXPECT_THAT(st.error_message(), ::testing::HasSubstr(c.bound));
  };
  for (const Case& c : cases) ask(c);
  // The same from several callers at once, each in its own order: no bound reads as an answer then
  // either.
  std::vector<std::thread> callers;
  constexpr size_t kCases = std::size(cases);
  for (size_t t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (size_t i = 0; i < kCases; ++i) ask(cases[(i + t) % kCases]);
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
