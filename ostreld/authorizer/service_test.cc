// The authorizer service: in process over a runtime and a stand-in directory reader, and as ostreld
// serves it over gRPC and its HTTP gateway.
#include "internal/core/mutex.h"
#include "internal/core/testing_os.h"
#include "ostreld/authorizer/service.h"

#include "ostreld/authorizer/az_builtins.h"
#include "ostreld/authorizer/decisionlog.h"
#include "ostreld/authorizer/ds_builtins.h"
#include "ostreld/authorizer/jwt.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brevane/authorizer/openapi/openapi.h"
#include "brevane/authorizer/v2/authorizer.grpc.pb.h"
#include "brevane/authzen/access/v1/access.grpc.pb.h"
#include "brevane/directory/pkg/derr/derr.h"
#include "brevane/directory/reader/v3/reader.grpc.pb.h"
#include "errors/errors.h"
#include "errors/grpc_status.h"
#include "internal/core/format.h"
#include "internal/core/membudget.h"
#include "internal/core/testing.h"
#include "internal/core/text.h"
#include "internal/runtime/testutil.h"
#include "pexo/ast/convert.h"
#include "pexo/util/json.h"
#include "ostreld/testutil/http_client.h"
#include "ostreld/testutil/raw_conn.h"
#include "ostreld/service/builder/body.h"

extern char** environ;

namespace ostrel::authorizer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace reader = brevane::directory::reader::v3;
namespace util = pexo::util;

std::string SrcDir() {
  const char* src = std::getenv("OSTREL_TEST_SRCDIR");
  return src ? src : ".";
}
std::string Bundle() { return SrcDir() + "/authorizer/testdata/bundle"; }

// The decision log of the fixture's runtime.
std::string DecisionLogPath() {
  return (std::filesystem::temp_directory_path() / ("ostrel-authz-decisions-" + std::to_string(::getpid()) + ".log"))
      .string();
}
std::string RuntimeConfigText() {
  return R"({"plugins":{"ostrel_file_decision_logger":{"enabled":true,"logger":{"filename":")" + DecisionLogPath() +
         R"("},"policy_info":{"registry_image":"img","digest":"sha256:abc"}}}})";
}
std::vector<std::string> DecisionLines() {
  std::ifstream in(DecisionLogPath());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The first value of a call's metadata under key, or "".
std::string MetadataOf(const grpc::ServerContext* ctx, const std::string& key) {
  auto it = ctx->client_metadata().find(key);
  return it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
}

// What the directory answers a check whose subject is "deep" (a bound it hit) or "busy" (its memory
// spent) when asked to fail the call for it.
std::optional<grpc::Status> DirectoryRefusal(const std::string& subject) {
  if (subject == "deep") {
    return errors::GRPCStatus(*directory::derr::ErrGraphDepthExceeded().Msg("check of x exceeds the depth limit"));
  }
  if (subject == "busy") return errors::GRPCStatus(*directory::derr::ErrServerBusy().Msg("no memory for checks"));
  return std::nullopt;
}

std::string CodeOf(const Status& st) {
  if (st) return "";
  auto c = errors::UnwrapBrevaneError(st.error());
  return c ? (*c)->Code() : "uncoded";
}

// A directory reader that knows one user, "alice", reached by the subject "sub-alice" through the
// relation "identifier"; with `legacy` its model keeps identities as objects.
class FakeReader final : public reader::Reader::Service {
 public:
  explicit FakeReader(bool legacy) : legacy_(legacy) {}
  grpc::Status Check(grpc::ServerContext* ctx, const reader::CheckRequest* req, reader::CheckResponse* resp) override {
    bounds_asked = MetadataOf(ctx, "brevane-check-bounds");
    if (auto refused = DirectoryRefusal(req->subject_id())) return *refused;
    if (req->object_id() != "ostrel-user") {
      ++checks;
      resp->set_check(req->subject_id() == "alice" && req->relation() == "can_read");
      return grpc::Status::OK;
    }
    ++probes;
    if (legacy_)
      (*resp->mutable_context()->mutable_fields())["reason"].set_string_value(
          "E20036 relation type not found: identifier");
    return grpc::Status::OK;
  }
  grpc::Status GetRelation(grpc::ServerContext*, const reader::GetRelationRequest* req,
                           reader::GetRelationResponse* resp) override {
    last = *req;
    const bool match = legacy_ ? (req->object_type() == "identity" && req->object_id() == "sub-alice")
                               : (req->object_type() == "user" && req->subject_id() == "sub-alice");
    if (!match) return grpc::Status(grpc::StatusCode::NOT_FOUND, "relation not found");
    auto* rel = resp->mutable_result();
    rel->set_relation("identifier");
    if (legacy_) {
      rel->set_object_type("identity");
      rel->set_object_id("sub-alice");
      rel->set_subject_type("user");
      rel->set_subject_id("alice");
      return grpc::Status::OK;  // no objects: the user is built from the relation
    }
    rel->set_object_type("user");
    rel->set_object_id("alice");
    auto& user = (*resp->mutable_objects())["user:alice"];
    user.set_type("user");
    user.set_id("alice");
    (*user.mutable_properties()->mutable_fields())["email"].set_string_value("alice@example.test");
    return grpc::Status::OK;
  }
  std::atomic<int> probes{0};
  std::atomic<int> checks{0};
  reader::GetRelationRequest last;
  std::string bounds_asked;  // the check's "brevane-check-bounds" metadata

 private:
  bool legacy_;
};

// An AuthZEN access service: bob may read the plan; searches answer one page with one subject.
class FakeAccess final : public authzen::access::v1::Access::Service {
 public:
  grpc::Status Evaluation(grpc::ServerContext* ctx, const authzen::access::v1::EvaluationRequest* req,
                          authzen::access::v1::EvaluationResponse* resp) override {
    ++evaluations;
    bounds_asked = MetadataOf(ctx, "brevane-check-bounds");
    if (auto refused = DirectoryRefusal(req->subject().id())) return *refused;
    if (req->subject().id() == "boom") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such subject");
    resp->set_decision(req->subject().id() == "bob" && req->action().name() == "can_read" &&
                       req->resource().id() == "plan");
    return grpc::Status::OK;
  }
  grpc::Status SubjectSearch(grpc::ServerContext*, const authzen::access::v1::SubjectSearchRequest* req,
                             authzen::access::v1::SubjectSearchResponse* resp) override {
    last_limit = req->page().limit();
    auto* s = resp->add_results();
    s->set_type("user");
    s->set_id("bob");
    resp->mutable_page()->set_next_token("");
    resp->mutable_page()->set_total(1);
    return grpc::Status::OK;
  }
  std::atomic<int> evaluations{0};
  std::atomic<int> last_limit{0};
  std::string bounds_asked;  // the evaluation's "brevane-check-bounds" metadata
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolvers_ = std::make_shared<Resolvers>();
    config::RuntimeConfig cfg;
    cfg.LocalBundles.Paths = {Bundle()};
    cfg.Config = RuntimeConfigText();
    // The server's built-ins, over the directory that a test may start.
    std::vector<runtime::Option> opts;
    auto conn = [r = resolvers_] { return r->GetConn(); };
    for (auto& [decl, impl] : DirectoryBuiltins(conn)) opts.push_back(runtime::WithBuiltin1(decl, impl));
    for (auto& [decl, impl] : AccessBuiltins(conn)) opts.push_back(runtime::WithBuiltin1(decl, impl));
    opts.push_back(runtime::WithPlugin(std::string(kDecisionLoggerName), NewDecisionLoggerFactory(Context())));
    auto rt = runtime::Runtime::New(Context(), cfg, opts);
    ASSERT_TRUE(rt.has_value());
    ASSERT_THAT((*rt)->Start(Context()), IsOk());
    rt_ = std::shared_ptr<runtime::Runtime>(std::move(*rt));
    resolvers_->SetRuntime(rt_);
    svc_ = std::make_unique<AuthorizerService>(logger::Logger(), resolvers_, nullptr);
  }
  void TearDown() override {
    if (rt_) rt_->Stop(Context());
    // The built-ins, registered for the process, keep the resolvers; the resolvers let go of the
    // runtime here, so that it goes with the test and its threads are joined.
    resolvers_->SetRuntime(nullptr);
    std::filesystem::remove(DecisionLogPath());
    if (server_) server_->Shutdown();
  }
  void StartDirectory(bool legacy) {
    reader_ = std::make_unique<FakeReader>(legacy);
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(reader_.get());
    b.RegisterService(&access_);
    server_ = b.BuildAndStart();
    resolvers_->SetDirectory(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  v2::IsRequest Req(apiv2::IdentityType type, const std::string& identity, std::vector<std::string> decisions,
                    const std::string& path = "app.orders") {
    v2::IsRequest r;
    r.mutable_identity_context()->set_type(type);
    r.mutable_identity_context()->set_identity(identity);
    r.mutable_policy_context()->set_path(path);
    for (auto& d : decisions) r.mutable_policy_context()->add_decisions(d);
    return r;
  }
  Result<std::string> IsText(const v2::IsRequest& r) {
    v2::IsResponse resp;
    OSTREL_RETURN_IF_ERROR(svc_->Is(Context(), r, &resp));
    std::string out;
    for (const auto& d : resp.decisions()) out += d.decision() + "=" + (d.is() ? "true" : "false") + " ";
    return out;
  }

  std::shared_ptr<runtime::Runtime> rt_;
  std::shared_ptr<Resolvers> resolvers_;
  std::unique_ptr<AuthorizerService> svc_;
  std::unique_ptr<FakeReader> reader_;
  FakeAccess access_;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(ServiceTest, IsChecksTheRequestInOrder) {
  struct Case {
    const char* name;
    std::function<void(v2::IsRequest&)> change;
    const char* message;
  } cases[] = {
      {"no policy context", [](v2::IsRequest& r) { r.clear_policy_context(); }, "policy context not set"},
      {"empty path", [](v2::IsRequest& r) { r.mutable_policy_context()->clear_path(); }, "policy context path not set"},
      {"no decisions", [](v2::IsRequest& r) { r.mutable_policy_context()->clear_decisions(); },
       "policy context decisions not set"},
      {"no identity", [](v2::IsRequest& r) { r.clear_identity_context(); }, "identity context not set"},
      {"unknown type", [](v2::IsRequest& r) { r.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_UNKNOWN); },
       "identity type UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Req(apiv2::IDENTITY_TYPE_NONE, "", {"allowed"});
    c.change(r);
    v2::IsResponse resp;
    auto st = svc_->Is(Context(), r, &resp);
    EXPECT_EQ(CodeOf(st), "E30008");
    EXPECT_THAT(st, HasMessage(std::string("E30008 invalid argument: ") + c.message));
  }
}

TEST_F(ServiceTest, IsAnswersEachDecisionInRequestOrder) {
  auto r = Req(apiv2::IDENTITY_TYPE_MANUAL, "manual-admin", {"visible", "allowed", "enabled", "visible"});
  EXPECT_THAT(IsText(r), IsOkAndHolds("visible=true allowed=true enabled=true visible=true "));
  // The resource context reaches the policy; an absent one is an empty object.
  auto pub = Req(apiv2::IDENTITY_TYPE_NONE, "", {"visible"});
  (*pub.mutable_resource_context()->mutable_fields())["public"].set_bool_value(true);
  EXPECT_THAT(IsText(pub), IsOkAndHolds("visible=true "));
  // One undefined decision fails the whole call.
  auto undefined = Req(apiv2::IDENTITY_TYPE_NONE, "", {"allowed", "visible"});
  auto st = IsText(undefined);
  EXPECT_EQ(CodeOf(st.has_value() ? OkStatus() : Unexpected(st.error())), "E30010");
  EXPECT_THAT(st, HasMessage(HasSubstr("undefined results: path=app.orders decisions=[allowed visible]")));
}

TEST_F(ServiceTest, IsWritesOneDecisionRecordPerCall) {
  auto r = Req(apiv2::IDENTITY_TYPE_MANUAL, "manual-admin", {"visible", "allowed", "visible"});
  (*r.mutable_resource_context()->mutable_fields())["note"].set_string_value("say \"hi\"");
  ASSERT_THAT(IsText(r), IsOk());
  auto lines = DecisionLines();
  ASSERT_EQ(lines.size(), 1u);
  // The line holds the record's JSON as a string: its quotes and the resource's escaped quotes are
  // escaped once more.
  EXPECT_THAT(lines[0], ::testing::StartsWith(R"({"message":"{\"id\":\")"));
  EXPECT_THAT(lines[0], HasSubstr(R"(\"resource\":{\"note\":\"say \\\"hi\\\"\"})"));
  util::Native outer, rec;
  ASSERT_THAT(util::UnmarshalJSON(lines[0], &outer), IsOk());
  ASSERT_EQ(outer.map()->size(), 1u);
  ASSERT_THAT(util::UnmarshalJSON(outer.map()->Find("message")->text(), &rec), IsOk());
  auto text = [&](const std::string& json_path) {
    const util::Native* cur = &rec;
    std::string_view rest = json_path;
    while (cur != nullptr && !rest.empty()) {
      size_t dot = rest.find('.');
      cur = cur->map() ? cur->map()->Find(rest.substr(0, dot)) : nullptr;
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return cur == nullptr ? std::string("<absent>") : util::MustMarshalJSON(*cur);
  };
  EXPECT_EQ(text("path"), R"("app.orders")");
  EXPECT_EQ(text("user.context"), R"({"identity":"manual-admin","type":4})");
  EXPECT_EQ(text("user.id"), "<absent>");  // a manual identity has an empty user
  EXPECT_EQ(text("policy.context.decisions"), R"(["visible","allowed","visible"])");
  EXPECT_EQ(text("policy.registry_image"), R"("img")");
  EXPECT_EQ(text("policy.registry_digest"), R"("sha256:abc")");
  EXPECT_EQ(text("outcomes"), R"({"allowed":true,"visible":true})");
  EXPECT_EQ(text("annotations"), "<absent>");
  // A failed call writes nothing.
  EXPECT_FALSE(IsText(Req(apiv2::IDENTITY_TYPE_NONE, "", {"nothing"})).has_value());
  EXPECT_EQ(DecisionLines().size(), 1u);
}

TEST_F(ServiceTest, IsRefusesBadDecisions) {
  struct Case {
    std::vector<std::string> decisions;
    const char* message;
    const char* code;
  } cases[] = {
      {{"nothing"}, "E30010 invalid query: invalid rule: \"data.app.orders.nothing\\n\"", "E30010"},
      {{"price"}, "non-boolean outcome for decision [price]: 12", "uncoded"},
      {{"greeting"}, "non-boolean outcome for decision [greeting]: \"hello manual-admin\"", "uncoded"},
      // The separators of the cache key never name a rule: "allowed\x1evisible" must not be read as
      // the two decisions allowed and visible.
      {{"allowed\x1evisible"}, "E30010 invalid query: invalid rule: ", "E30010"},
  };
  // Fill the cache for the two-decision list first.
  ASSERT_THAT(IsText(Req(apiv2::IDENTITY_TYPE_MANUAL, "manual-admin", {"allowed", "visible"})), IsOk());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decisions[0]);
    auto st = IsText(Req(apiv2::IDENTITY_TYPE_MANUAL, "manual-admin", c.decisions));
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), StartsWith(c.message));
    EXPECT_EQ(CodeOf(Unexpected(st.error())), c.code);
  }
}

// The input document a policy sees in Is: identity, user, policy and resource as the plain form of
// the request gives them (field names, enumeration names, numbers from their 64-bit float in their
// shortest text, maps and lists as they are). A rule that answers the whole input shows it in the
// non-boolean error's text.
TEST_F(ServiceTest, IsInputIsThePlainFormOfTheRequest) {
  ASSERT_THAT(runtime::ReplacePoliciesForTesting(*rt_, {{"app/input.lirra", "package app.input\nwhole := input\n"}}),
              IsOk());
  auto plain = [](const v2::IsRequest& r) -> std::string {
    util::NativeMap m;
    if (r.identity_context().type() != apiv2::IDENTITY_TYPE_NONE) {
      m.Set("identity", *ProtoToAny(r.identity_context()));
      m.Set("user", util::Native::EmptyMap());
    }
    m.Set("policy", *ProtoToAny(r.policy_context()));
    m.Set("resource", r.has_resource_context() ? *ProtoToAny(r.resource_context()) : util::Native::EmptyMap());
    auto v = pexo::ast::InterfaceToValue(util::Native::Map(std::move(m)));
    auto back = pexo::ast::JSON(**v);
    return *util::MarshalJSON(*back);
  };
  google::protobuf::Struct resource;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(
                  R"({"n": [1000000, 0.1, -0, 123456789012, 1e-07, 2.5e+300, 7], "s": "öß \u0001 \"q\"",
                      "t": true, "z": null, "e": {}, "l": [], "deep": {"a": [{"b": [null, false, "x"]}]}})",
                  &resource)
                  .ok());
  std::vector<v2::IsRequest> cases;
  cases.push_back(Req(apiv2::IDENTITY_TYPE_MANUAL, "manual-admin", {"whole"}, "app.input"));
  *cases.back().mutable_resource_context() = resource;
  cases.push_back(Req(apiv2::IDENTITY_TYPE_NONE, "", {"whole", "whole"}, "app.input"));
  cases.push_back(Req(apiv2::IDENTITY_TYPE_MANUAL, "m", {"whole"}, "app.input"));
  cases.back().mutable_resource_context();
  for (const auto& r : cases) {
    SCOPED_TRACE(r.ShortDebugString());
    auto st = IsText(r);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "non-boolean outcome for decision [whole]: " + plain(r));
  }
}

// The REST reader of an Is body makes the request the gateway's decoder makes, and the call's input
// from what it read is the input of that request; bodies outside its shape are left to the decoder.
// What it hands over serves only the request it read, and only while it is held.
TEST_F(ServiceTest, IsBodyReaderMakesTheDecodedRequestAndInput) {
  ASSERT_THAT(runtime::ReplacePoliciesForTesting(*rt_, {{"app/input.lirra", "package app.input\nwhole := input\n"}}),
              IsOk());
  const std::string head = R"("policy_context": {"path": "app.input", "decisions": ["whole"]})";
  const std::string manual = R"("identity_context": {"identity": "m", "type": "IDENTITY_TYPE_MANUAL"})";
  struct Case {
    std::string body;
    bool read;
  };
  const std::vector<Case> cases = {
      {"{" + head + ", " + manual + R"(, "resource_context": {"action": "GetList", "id": "list-6"}})", true},
      {"{" + manual + ", " + head +
           R"(, "resource_context": {"n": [1000000, 0.1, -0, 123456789012, 1e-07, 2.5e+300, 7, -9007199254740992],
              "s": "\u00f6\u00df \u0001 \"q\" \ud83d\ude00", "t": true, "z": null, "e": {}, "l": [],
              "deep": {"a": [{"b": [null, false, "x"]}]}}})",
       true},
      {"{" + head + R"(, "identity_context": {"type": "IDENTITY_TYPE_NONE"}, "resource_context": {}})", true},
      {"{" + head + ", " + manual + "}", true},
      {"{" + head + R"(, "identity_context": {}})", true},
      // Left to the decoder: what it reads otherwise or refuses.
      {"{" + head + R"(, "identity_context": {"identity": "m", "type": 2}})", false},
      {"{" + head + ", " + manual + R"(, "resource_context": {"big": 9007199254740993}})", false},
      {"{" + head + ", " + manual + R"(, "resource_context": {"a": 1, "a": 2}})", false},
      {"{" + head + ", " + manual + R"(, "resource_context": null})", false},
      {"{" + head + ", " + head + "}", false},
      {"{" + head + R"(, "policy_instance": {"name": "x"}})", false},
      {"{" + head + R"(, "unknown": 1})", false},
      {"{" + head + R"(, "identity_context": {"identity": "m", "type": "NO_SUCH_TYPE"}})", false},
      {"[1]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    v2::IsRequest got;
    bool read = false;
    std::shared_ptr<void> held;
    ReadIsRequestBody(c.body, &got, &read, &held);
    ASSERT_EQ(read, c.read);
    if (!read) continue;
    v2::IsRequest decoded;
    ASSERT_THAT(builder::DecodeRequestJSON(c.body, &decoded), IsOk());
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, decoded)) << got.ShortDebugString();
    auto want = IsText(decoded);
    ASSERT_FALSE(want.has_value());
    auto from_read = IsText(got);
    ASSERT_FALSE(from_read.has_value());
    EXPECT_EQ(from_read.error().message(), want.error().message());
  }
  // A read resource stays with its request, and goes when it is let go.
  v2::IsRequest got;
  bool read = false;
  std::shared_ptr<void> held;
  ReadIsRequestBody("{" + head + ", " + manual + R"(, "resource_context": {"from": "body"}})", &got, &read, &held);
  ASSERT_TRUE(read);
  v2::IsRequest other = got;
  (*other.mutable_resource_context()->mutable_fields())["from"].set_string_value("other");
  auto text = [&](const v2::IsRequest& r) {
    auto st = IsText(r);
    return st ? std::string() : st.error().message();
  };
  EXPECT_THAT(text(other), HasSubstr(R"("resource":{"from":"other"})"));
  EXPECT_THAT(text(got), HasSubstr(R"("resource":{"from":"body"})"));
  held.reset();
  (*got.mutable_resource_context()->mutable_fields())["from"].set_string_value("changed");
  EXPECT_THAT(text(got), HasSubstr(R"("resource":{"from":"changed"})"));
}

TEST_F(ServiceTest, RuntimeMissingIsUndefinedPolicyContext) {
  resolvers_->SetRuntime(nullptr);
  v2::IsResponse resp;
  auto st = svc_->Is(Context(), Req(apiv2::IDENTITY_TYPE_NONE, "", {"allowed"}), &resp);
  EXPECT_THAT(st, HasMessage("E30005 invalid policy id: undefined policy context"));
  v2::InfoResponse info;
  EXPECT_THAT(svc_->Info(Context(), v2::InfoRequest(), &info), IsOk());
  EXPECT_FALSE(info.version().empty());
}

TEST_F(ServiceTest, SubjectsResolveThroughTheDirectoryInBothModelShapes) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "current");
    StartDirectory(legacy);
    EXPECT_THAT(IsText(Req(apiv2::IDENTITY_TYPE_SUB, "sub-alice", {"allowed"})), IsOkAndHolds("allowed=true "));
    EXPECT_EQ(reader_->probes.load(), 1);
    EXPECT_EQ(reader_->last.with_objects(), true);
    // No relation: E30017 first, then E30013 after a newline.
    auto st = IsText(Req(apiv2::IDENTITY_TYPE_SUB, "sub-bob", {"allowed"}));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "E30017 failed to resolve user from subject\nE30013 directory object not found");
    server_->Shutdown();
    server_.reset();
  }
}

TEST_F(ServiceTest, PoliciesAskTheAccessServiceThroughAzBuiltins) {
  StartDirectory(false);
  ASSERT_THAT(runtime::ReplacePoliciesForTesting(*rt_, {{"az.lirra", R"(package app.az

default allowed := false

allowed if {
  r := az.evaluation({"subject": {"type": "user", "id": input.identity.identity}, "action": {"name": "can_read"},
                      "resource": {"type": "document", "id": "plan"}})
  r.decision
}

twice if {
  az.evaluation({"subject": {"type": "user", "id": "bob"}, "action": {"name": "can_read"}}) == {"decision": false}
  az.evaluation({"subject": {"type": "user", "id": "bob"}, "action": {"name": "can_read"}}) == {"decision": false}
}

misspelt if az.evaluation({"subj": {"type": "user", "id": "bob"}})

empty if az.evaluation({})

failing if az.evaluation({"subject": {"type": "user", "id": "boom"}})
)"}}),
              IsOk());
  EXPECT_THAT(IsText(Req(apiv2::IDENTITY_TYPE_MANUAL, "bob", {"allowed"}, "app.az")), IsOkAndHolds("allowed=true "));
  EXPECT_THAT(IsText(Req(apiv2::IDENTITY_TYPE_MANUAL, "alice", {"allowed"}, "app.az")), IsOkAndHolds("allowed=false "));
  // Equal arguments within one evaluation are sent once.
  const int before = access_.evaluations.load();
  EXPECT_THAT(IsText(Req(apiv2::IDENTITY_TYPE_MANUAL, "bob", {"twice"}, "app.az")), IsOkAndHolds("twice=true "));
  EXPECT_EQ(access_.evaluations.load(), before + 1);
  // A misspelt or empty argument and a refused call are built-in errors: the rule stays undefined.
  for (const char* d : {"misspelt", "empty", "failing"}) {
    SCOPED_TRACE(d);
    auto st = IsText(Req(apiv2::IDENTITY_TYPE_MANUAL, "bob", {d}, "app.az"));
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), HasSubstr("undefined results"));
  }
  // A search with only a page is sent; its answer is one page of results.
  v2::QueryRequest q;
  q.set_query(R"(x := az.subject_search({"page": {"limit": 100}}))");
  q.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
  v2::QueryResponse qr;
  ASSERT_THAT(svc_->Query(Context(), q, &qr), IsOk());
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(qr.response(), &json).ok());
  // The answer is a protobuf Struct, whose members print in no fixed order.
  EXPECT_THAT(json, ::testing::AnyOf(HasSubstr(R"("results":[{"type":"user","id":"bob"}])"),
                                     HasSubstr(R"("results":[{"id":"bob","type":"user"}])")));
  EXPECT_THAT(json, HasSubstr(R"("total":"1")"));
  EXPECT_EQ(access_.last_limit.load(), 100);
  EXPECT_EQ(AccessUsage("az.evaluation").size(), 192u);
  EXPECT_EQ(AccessUsage("az.evaluations").size(), 408u);
  EXPECT_EQ(AccessUsage("az.subject_search").size(), 234u);
  EXPECT_EQ(AccessUsage("az.resource_search").size(), 235u);
  EXPECT_EQ(AccessUsage("az.action_search").size(), 233u);
}

// The built-ins ask the directory to fail a check that ended at a bound, and a bound it reports (or
// its memory spent) ends the whole evaluation, under `not` too: an invalid query (a budget error) for
// the bound, server busy for the memory.
TEST_F(ServiceTest, DirectoryBoundsEndTheEvaluation) {
  StartDirectory(false);
  ASSERT_THAT(runtime::ReplacePoliciesForTesting(*rt_, {{"bounds.lirra", R"(package app.bounds

check if not ds.check({"object_type": "doc", "object_id": "d1", "relation": "can_read", "subject_type": "user",
                       "subject_id": input.identity.identity})

evaluation if not az.evaluation({"subject": {"type": "user", "id": input.identity.identity},
                                 "action": {"name": "can_read"}, "resource": {"type": "document", "id": "plan"}}).decision
)"}}),
              IsOk());
  struct Case {
    const char* decision;
    const char* subject;
    const char* code;  // "" for an answer
    const char* message;
  } cases[] = {
      {"check", "deep", "E30010", "eval_budget_error: ds.check: E20024 graph depth exceeded: check of x exceeds"},
      {"check", "busy", "E30018", "eval_budget_error: ds.check: E20057 server busy: no memory for checks"},
      {"check", "bob", "", "check=true "},
      {"evaluation", "deep", "E30010",
       "eval_budget_error: az.evaluation: E20024 graph depth exceeded: check of x exceeds"},
      {"evaluation", "busy", "E30018", "eval_budget_error: az.evaluation: E20057 server busy: no memory for checks"},
      {"evaluation", "alice", "", "evaluation=true "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.decision) + " " + c.subject);
    reader_->bounds_asked.clear();
    access_.bounds_asked.clear();
    v2::IsResponse resp;
    auto st = svc_->Is(Context(), Req(apiv2::IDENTITY_TYPE_MANUAL, c.subject, {c.decision}, "app.bounds"), &resp);
    EXPECT_EQ(std::string(c.decision) == "check" ? reader_->bounds_asked : access_.bounds_asked, "fail");
    if (*c.code == 0) {
      ASSERT_THAT(st, IsOk());
      ASSERT_EQ(resp.decisions_size(), 1);
      EXPECT_EQ(resp.decisions(0).decision() + "=" + (resp.decisions(0).is() ? "true " : "false "), c.message);
      continue;
    }
    EXPECT_EQ(CodeOf(st), c.code);
    EXPECT_THAT(st, HasMessage(HasSubstr(c.message)));
    EXPECT_EQ(Is(st.error(), ErrMemoryBudget()), std::string(c.code) == "E30018");
  }
}

TEST_F(ServiceTest, PoliciesAskTheDirectoryThroughDsCheck) {
  StartDirectory(false);
  ASSERT_THAT(runtime::ReplacePoliciesForTesting(*rt_, {{"ds.lirra", R"(package app.docs

default allowed := false

allowed if ds.check({"object_type": "doc", "object_id": input.resource.id, "relation": "can_read",
                     "subject_type": "user", "subject_id": input.identity.identity})

twice if {
  ds.check({"object_type": "doc", "object_id": "d1", "relation": "can_read", "subject_type": "user", "subject_id": "alice"})
  ds.check({"object_type": "doc", "object_id": "d1", "relation": "can_read", "subject_type": "user", "subject_id": "alice"})
}

misspelt if ds.check({"objectType": "doc", "objectId": "d1"})

empty if ds.check({})
)"}}),
              IsOk());
  auto req = Req(apiv2::IDENTITY_TYPE_MANUAL, "alice", {"allowed"}, "app.docs");
  (*req.mutable_resource_context()->mutable_fields())["id"].set_string_value("d1");
  EXPECT_THAT(IsText(req), IsOkAndHolds("allowed=true "));
  auto other = Req(apiv2::IDENTITY_TYPE_MANUAL, "bob", {"allowed"}, "app.docs");
  (*other.mutable_resource_context()->mutable_fields())["id"].set_string_value("d1");
  EXPECT_THAT(IsText(other), IsOkAndHolds("allowed=false "));
  // Equal arguments within one evaluation reach the directory once.
  const int before = reader_->checks.load();
  EXPECT_THAT(IsText(Req(apiv2::IDENTITY_TYPE_MANUAL, "alice", {"twice"}, "app.docs")), IsOkAndHolds("twice=true "));
  EXPECT_EQ(reader_->checks.load(), before + 1);
  // A misspelt or empty argument is a built-in error, which leaves the rule undefined: never a grant.
  for (const char* d : {"misspelt", "empty"}) {
    SCOPED_TRACE(d);
    auto st = IsText(Req(apiv2::IDENTITY_TYPE_MANUAL, "alice", {d}, "app.docs"));
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), HasSubstr("undefined results"));
  }
  v2::QueryRequest q;
  q.set_query(R"(x := ds.check({"objectType": "doc"}))");
  q.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
  v2::QueryResponse qr;
  EXPECT_THAT(svc_->Query(Context(), q, &qr), IsOk());
  EXPECT_EQ(qr.response().fields().at("result").list_value().values_size(), 0);
  EXPECT_EQ(DirectoryUsage("ds.check").size(), 124u);
  EXPECT_EQ(DirectoryUsage("ds.checks").size(), 296u);
  EXPECT_EQ(DirectoryUsage("ds.relation").size(), 160u);
}

class CaptureWriter final : public logger::Writer {
 public:
  Status Write(std::string_view bytes) override {
    ostrel::MutexLock lock(mu);
    text.append(bytes);
    return OkStatus();
  }
  ostrel::Mutex mu;
  std::string text GUARDED_BY(mu);
};

class FixedSubject final : public JWTResolver {
 public:
  Result<std::string> ResolveSubject(const Context&, const std::string&) override { return std::string("sub-alice"); }
};

// The policy sees the token; the debug record of the call and the runtime's records never show it.
TEST_F(ServiceTest, TokensStayOutOfLogRecords) {
  StartDirectory(false);
  auto w = std::make_shared<CaptureWriter>();
  logger::Config lc;
  lc.Prod = true;
  lc.LogLevelParsed = logger::Level::kDebug;
  auto log = logger::NewLogger(w, w, lc);
  AuthorizerService svc(log, resolvers_, std::make_shared<FixedSubject>());
  const std::string token = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJhIn0.c2VjcmV0LXNpZ25hdHVyZQ";
  v2::IsResponse resp;
  ASSERT_THAT(svc.Is(Context(), Req(apiv2::IDENTITY_TYPE_JWT, token, {"allowed"}), &resp), IsOk());
  EXPECT_TRUE(resp.decisions(0).is());
  v2::QueryRequest q;
  q.set_query("x = input.identity.identity");
  q.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_JWT);
  q.mutable_identity_context()->set_identity(token);
  v2::QueryResponse qr;
  ASSERT_THAT(svc.Query(Context(), q, &qr), IsOk());
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(qr.response(), &json).ok());
  EXPECT_THAT(json, HasSubstr(token));  // the policy sees it
  ostrel::MutexLock lock(w->mu);
  EXPECT_THAT(w->text, HasSubstr("\"message\":\"is\""));
  EXPECT_THAT(w->text, HasSubstr("IDENTITY_TYPE_JWT"));
  EXPECT_EQ(w->text.find(token), std::string::npos) << w->text;
}

TEST_F(ServiceTest, IdentitiesOtherThanSubNeverReachTheDirectory) {
  StartDirectory(false);
  EXPECT_THAT(IsText(Req(apiv2::IDENTITY_TYPE_MANUAL, "manual-admin", {"allowed"})), IsOkAndHolds("allowed=true "));
  EXPECT_THAT(IsText(Req(apiv2::IDENTITY_TYPE_NONE, "manual-admin", {"allowed"})), IsOkAndHolds("allowed=false "));
  EXPECT_EQ(reader_->probes.load(), 0);
  struct Case {
    int type;
    const char* identity;
    const char* message;
  } cases[] = {
      {2, "", "identity value not set (type: IDENTITY_TYPE_SUB): E30016"},
      {7, "x", "invalid identity type 7: E30016"},
      {7, "", "identity value not set (type: 7): E30016"},
      {3, "a.b.c", "E30007 authentication failed: no JWT issuer is configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto st = IsText(Req(static_cast<apiv2::IdentityType>(c.type), c.identity, {"allowed"}));
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), StartsWith(c.message));
  }
}

// A JWT identity that is no JWT, or names no allowed issuer, is the caller's failure on every
// evaluating call: unauthenticated (E30007, HTTP 401) with the reason, never a server fault.
TEST_F(ServiceTest, BadTokensAreUnauthenticated) {
  auto jwt = NewJWTResolver(config::JWTConfig(), logger::Logger());
  ASSERT_THAT(jwt, IsOk());
  AuthorizerService svc(logger::Logger(), resolvers_, *jwt);
  auto b64 = [](std::string_view json) {
    std::string out;
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : json) {
      acc = (acc << 8) | c;
      for (bits += 8; bits >= 6; bits -= 6) out += kAlphabet[(acc >> (bits - 6)) & 63];
    }
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
    return out;
  };
  const std::string head = b64(R"({"alg":"HS256"})");
  struct Case {
    std::string token;
    std::string message;
  } cases[] = {
      {"not-a-jwt", "encoded JWT had no period separators"},
      {"a.b.c", "illegal base64url string: b"},
      {head + "." + b64(R"({"sub":"alice"})") + ".c2ln", "unverified token does not contain an issuer field"},
      {head + "." + b64(R"({"sub":"alice","iss":"https://issuer.test"})") + ".c2ln",
       "No mapping found of issuer \"https://issuer.test\" to JWKS URI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const std::string want = "E30007 authentication failed: " + c.message;
    v2::IsResponse is;
    auto st = svc.Is(Context(), Req(apiv2::IDENTITY_TYPE_JWT, c.token, {"allowed"}), &is);
    EXPECT_THAT(st, HasMessage(want));
    ASSERT_FALSE(st.has_value());
    auto coded = errors::UnwrapBrevaneError(st.error());
    ASSERT_TRUE(coded.has_value());
    EXPECT_EQ((*coded)->GRPCCode(), 16u);
    EXPECT_EQ((*coded)->HTTPCode(), 401);
    v2::QueryRequest q;
    q.set_query("x = 1");
    *q.mutable_identity_context() = Req(apiv2::IDENTITY_TYPE_JWT, c.token, {}).identity_context();
    v2::QueryResponse qr;
    EXPECT_THAT(svc.Query(Context(), q, &qr), HasMessage(want));
    v2::CompileRequest cq;
    cq.set_query("x = 1");
    *cq.mutable_identity_context() = q.identity_context();
    v2::CompileResponse cr;
    EXPECT_THAT(svc.Compile(Context(), cq, &cr), HasMessage(want));
    v2::DecisionTreeRequest dt;
    *dt.mutable_policy_context() = Req(apiv2::IDENTITY_TYPE_JWT, c.token, {"allowed"}, "app").policy_context();
    *dt.mutable_identity_context() = q.identity_context();
    v2::DecisionTreeResponse dr;
    EXPECT_THAT(svc.DecisionTree(Context(), dt, &dr), HasMessage(want));
  }
}

TEST_F(ServiceTest, PreparationIsSharedAndDroppedOnActivation) {
  auto r = Req(apiv2::IDENTITY_TYPE_MANUAL, "manual-admin", {"allowed", "visible"});
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      if (IsText(r).has_value()) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(svc_->CacheForTesting().Size(), 1u);
  // Another order is another key.
  ASSERT_THAT(IsText(Req(apiv2::IDENTITY_TYPE_MANUAL, "manual-admin", {"visible", "allowed"})), IsOk());
  EXPECT_EQ(svc_->CacheForTesting().Size(), 2u);
  // A new policy set empties the cache; the next call sees the new rules.
  ASSERT_THAT(runtime::ReplacePoliciesForTesting(
                  *rt_, {{"p.lirra", "package app.orders\nallowed := false\nvisible := true\n"}}),
              IsOk());
  EXPECT_EQ(svc_->CacheForTesting().Size(), 0u);
  EXPECT_THAT(IsText(r), IsOkAndHolds("allowed=false visible=true "));
}

TEST(PreparedQueryCache, FailuresAreNotCachedAndStaleResultsAreNotStored) {
  config::RuntimeConfig cfg;
  cfg.LocalBundles.Paths = {Bundle()};
  auto rt = *runtime::Runtime::New(Context(), cfg);
  ASSERT_THAT(rt->Start(Context()), IsOk());
  PreparedQueryCache cache(2);
  int runs = 0;
  auto failing = [&](const Context&) -> Result<PreparedPtr> {
    ++runs;
    return Unexpected(Error("no"));
  };
  EXPECT_FALSE(cache.GetOrPrepare(Context(), *rt, "k", failing).has_value());
  EXPECT_FALSE(cache.GetOrPrepare(Context(), *rt, "k", failing).has_value());
  EXPECT_EQ(runs, 2);
  // A preparation that straddles an activation answers its caller but is not kept.
  auto body = rt->ValidateQuery("x = 1");
  auto straddling = [&](const Context& c) -> Result<PreparedPtr> {
    auto pq = rt->Prepare(c, **body);
    EXPECT_THAT(runtime::ReplacePoliciesForTesting(*rt, {}), IsOk());
    return pq;
  };
  EXPECT_TRUE(cache.GetOrPrepare(Context(), *rt, "s", straddling).has_value());
  EXPECT_EQ(cache.Size(), 0u);
  // Bounded: past the limit new keys are prepared per call and not stored.
  auto plain = [&](const Context& c) -> Result<PreparedPtr> { return rt->Prepare(c, **body); };
  for (const char* k : {"a", "b", "c", "d"}) EXPECT_TRUE(cache.GetOrPrepare(Context(), *rt, k, plain).has_value());
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(CacheKey("app.orders", {"allowed", "visible"}), std::string("app.orders\x1f"
                                                                        "allowed\x1evisible"));
}

// One cache may serve more than one runtime in turn: a new policy set in any of them empties it.
TEST(PreparedQueryCache, EachRuntimeItServesEmptiesItOnActivation) {
  config::RuntimeConfig cfg;
  cfg.LocalBundles.Paths = {Bundle()};
  auto a = *runtime::Runtime::New(Context(), cfg);
  auto b = *runtime::Runtime::New(Context(), cfg);
  ASSERT_THAT(a->Start(Context()), IsOk());
  ASSERT_THAT(b->Start(Context()), IsOk());
  PreparedQueryCache cache;
  auto on = [](runtime::Runtime& rt) {
    return [&rt](const Context& c) -> Result<PreparedPtr> { return rt.Prepare(c, **rt.ValidateQuery("x = 1")); };
  };
  for (runtime::Runtime* activated : {b.get(), a.get()}) {
    SCOPED_TRACE(activated == a.get() ? "a" : "b");
    ASSERT_TRUE(cache.GetOrPrepare(Context(), *a, "a", on(*a)).has_value());
    ASSERT_TRUE(cache.GetOrPrepare(Context(), *b, "b", on(*b)).has_value());
    ASSERT_TRUE(cache.GetOrPrepare(Context(), *a, "a2", on(*a)).has_value());
    EXPECT_EQ(cache.Size(), 3u);
    ASSERT_THAT(runtime::ReplacePoliciesForTesting(*activated, {}), IsOk());
    EXPECT_EQ(cache.Size(), 0u);
  }
  a->Stop(Context());
  b->Stop(Context());
}

TEST_F(ServiceTest, QueryShapesResultsMetricsAndTraces) {
  v2::QueryRequest q;
  q.set_query("x = data.app.orders.price");
  q.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
  v2::QueryResponse resp;
  ASSERT_THAT(svc_->Query(Context(), q, &resp), IsOk());
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(resp, &json).ok());
  EXPECT_THAT(json, HasSubstr(R"("bindings":{"x":12})"));
  EXPECT_THAT(json, HasSubstr(R"("metrics":{})"));
  EXPECT_EQ(resp.trace_size(), 0);
  q.mutable_options()->set_trace(v2::TRACE_LEVEL_FULL);
  q.mutable_options()->set_trace_summary(true);
  q.mutable_options()->set_metrics(true);
  v2::QueryResponse traced;
  ASSERT_THAT(svc_->Query(Context(), q, &traced), IsOk());
  EXPECT_GT(traced.trace_summary_size(), 0);
  EXPECT_EQ(traced.trace_size(), traced.trace_summary_size());
  EXPECT_GT(traced.metrics().fields_size(), 0);
  // The failures of a query that failed nowhere: no line at all.
  q.mutable_options()->set_trace(v2::TRACE_LEVEL_FAILS);
  v2::QueryResponse no_fails;
  ASSERT_THAT(svc_->Query(Context(), q, &no_fails), IsOk());
  EXPECT_EQ(no_fails.trace_summary_size(), 0);
  EXPECT_EQ(no_fails.trace_size(), 0);

  struct Case {
    const char* query;
    const char* input;
    const char* message;
  } bad[] = {
      {"", "", "E30008 invalid argument: query not set"},
      {"x = ", "", "E30010 invalid query"},
      {"x = 1", "[1]", "failed to unmarshal input - make sure it's a valid JSON object"},
      {R"(x := http.send({"method": "get", "url": "http://127.0.0.1:1"}))", "",
       "unsafe built-in function calls in expression: http.send"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.query);
    v2::QueryRequest b;
    b.set_query(c.query);
    b.set_input(c.input);
    b.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
    v2::QueryResponse r;
    EXPECT_THAT(svc_->Query(Context(), b, &r), HasMessage(HasSubstr(c.message)));
  }
}

// Query and Compile calls that fail for the caller's own query or arguments are invalid arguments with
// their reason: a result no response can carry (a number beyond a double, nesting deeper than a
// client reads), values that conflict in the query, unknowns that are no references. A result at the
// deepest nesting a response carries still reaches the caller and parses.
TEST_F(ServiceTest, QueryAndCompileRefuseWhatTheCallerAskedWrongly) {
  auto nested = [](int n, std::string_view leaf) {
    return std::string(n, '[') + std::string(leaf) + std::string(n, ']');
  };
  std::string deep_input;
  for (int i = 0; i < 1000; ++i) deep_input += R"({"a":)";
  deep_input += "1" + std::string(1000, '}');
  struct Case {
    std::string query;
    std::string input;
    int trace;
    std::string message;
  } cases[] = {
      {"x = 1e400", "", 0, "E30010 invalid query: result cannot be returned: Number exceeds the range of double"},
      {"x = input", deep_input, 0, "E30010 invalid query: result cannot be returned: Message too deep"},
      {"x = " + nested(45, "1"), "", 0,
       "E30010 invalid query: result cannot be returned: nested too deep for a response"},
      {"x = " + nested(60, "1"), "", 0, "E30010 invalid query: result cannot be returned: "},
      {"x = " + nested(30, "1"), "", v2::TRACE_LEVEL_FULL, "E30010 invalid query: result cannot be returned: "},
      {R"(x := {k: v | some v in [1, 2]; k := "a"})", "", 0,
       "E30010 invalid query: query execution failed, decision-id: ["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 60));
    v2::QueryRequest q;
    q.set_query(c.query);
    q.set_input(c.input);
    q.mutable_options()->set_trace(static_cast<v2::TraceLevel>(c.trace));
    q.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
    v2::QueryResponse r;
    auto st = svc_->Query(Context(), q, &r);
    EXPECT_THAT(st, HasMessage(StartsWith(c.message)));
    EXPECT_EQ(CodeOf(st), "E30010");
  }
  {
    v2::QueryRequest q;
    q.set_query(R"(x := {k: v | some v in [1, 2]; k := "a"})");
    q.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
    v2::QueryResponse r;
    EXPECT_THAT(svc_->Query(Context(), q, &r),
                HasMessage(HasSubstr("eval_conflict_error: object keys must be unique")));
  }
  // The deepest array a response carries: it arrives and parses again as the client reads it.
  {
    v2::QueryRequest q;
    q.set_query("x = " + nested(44, "1"));
    q.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
    v2::QueryResponse r;
    ASSERT_THAT(svc_->Query(Context(), q, &r), IsOk());
    v2::QueryResponse back;
    EXPECT_TRUE(back.ParseFromString(r.SerializeAsString()));
  }
  struct CompileCase {
    std::vector<std::string> unknowns, no_inline;
    std::string message;
  } compile_cases[] = {
      {{"((("}, {}, "E30008 invalid argument: unknown \"(((\": failed to parse term: "},
      {{"1"}, {}, "E30008 invalid argument: unknown \"1\": unknown must be a variable or a reference"},
      {{""}, {}, "E30008 invalid argument: unknown \"\": expected exactly one term but got: "},
      {{"input"}, {"((("}, "E30008 invalid argument: disable_inlining \"(((\": failed to parse ref: "},
      {{"input"}, {"1"}, "E30008 invalid argument: disable_inlining \"1\": expected ref but got 1"},
  };
  for (const auto& c : compile_cases) {
    SCOPED_TRACE(c.message);
    v2::CompileRequest req;
    req.set_query("data.app.orders.visible == true");
    for (const auto& u : c.unknowns) req.add_unknowns(u);
    for (const auto& d : c.no_inline) req.add_disable_inlining(d);
    req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
    v2::CompileResponse resp;
    EXPECT_THAT(svc_->Compile(Context(), req, &resp), HasMessage(StartsWith(c.message)));
  }
  // Unknowns as variables, references and references with variables in them stay accepted.
  v2::CompileRequest ok;
  ok.set_query("data.app.orders.visible == true");
  for (const char* u : {"input", "input.resource", "input.resource[x]"}) ok.add_unknowns(u);
  ok.add_disable_inlining("data.app.orders.visible");
  ok.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
  v2::CompileResponse resp;
  EXPECT_THAT(svc_->Compile(Context(), ok, &resp), IsOk());
}

TEST_F(ServiceTest, InputTextKeepsIdentityOnlyForNone) {
  for (auto [type, want] :
       {std::pair{apiv2::IDENTITY_TYPE_NONE, "\"mine\""}, std::pair{apiv2::IDENTITY_TYPE_MANUAL, "\"manual-admin\""}}) {
    v2::QueryRequest q;
    q.set_query("x = input.identity.identity");
    q.set_input(R"({"identity": {"identity": "mine"}})");
    q.mutable_identity_context()->set_type(type);
    q.mutable_identity_context()->set_identity("manual-admin");
    v2::QueryResponse resp;
    ASSERT_THAT(svc_->Query(Context(), q, &resp), IsOk());
    std::string json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(resp.response(), &json).ok());
    EXPECT_THAT(json, HasSubstr(std::string(R"("bindings":{"x":)") + want));
  }
}

TEST_F(ServiceTest, CompileReturnsResidualQueries) {
  v2::CompileRequest c;
  c.set_query("x = data.limits.max; x > input.resource.count");
  c.add_unknowns("input.resource");
  c.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_MANUAL);
  c.mutable_identity_context()->set_identity("someone");
  v2::CompileResponse resp;
  ASSERT_THAT(svc_->Compile(Context(), c, &resp), IsOk());
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(resp.result(), &json).ok());
  EXPECT_THAT(json, HasSubstr("\"queries\""));
  EXPECT_THAT(json, HasSubstr("count"));
  EXPECT_THAT(json, HasSubstr(R"("value":3)"));
}

TEST_F(ServiceTest, DecisionTreeListsPackagesBelowThePath) {
  v2::DecisionTreeRequest r;
  r.mutable_policy_context()->set_path("app");
  r.mutable_policy_context()->add_decisions("visible");
  r.mutable_policy_context()->add_decisions("enabled");
  r.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_MANUAL);
  r.mutable_identity_context()->set_identity("manual-admin");
  for (auto [sep, want] :
       {std::pair{v2::PATH_SEPARATOR_DOT,
                  R"({"app.orders":{"enabled":true,"visible":true},"app.users":{"visible":true}})"},
        std::pair{v2::PATH_SEPARATOR_SLASH,
                  R"({"app/orders":{"enabled":true,"visible":true},"app/users":{"visible":true}})"}}) {
    r.mutable_options()->set_path_separator(sep);
    v2::DecisionTreeResponse resp;
    ASSERT_THAT(svc_->DecisionTree(Context(), r, &resp), IsOk());
    google::protobuf::Struct expected;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(want, &expected).ok());
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(resp.path(), expected)) << resp.path().DebugString();
    EXPECT_EQ(resp.path_root(), "app");
  }
  // A decision named twice is one member of each package's object.
  r.mutable_policy_context()->add_decisions("enabled");
  r.mutable_options()->set_path_separator(v2::PATH_SEPARATOR_DOT);
  v2::DecisionTreeResponse repeated;
  ASSERT_THAT(svc_->DecisionTree(Context(), r, &repeated), IsOk());
  EXPECT_EQ(repeated.path().fields().at("app.orders").struct_value().fields_size(), 2);
  // "ap" is no package path prefix on a segment boundary; nothing is selected.
  r.mutable_policy_context()->set_path("ap");
  v2::DecisionTreeResponse none;
  EXPECT_THAT(svc_->DecisionTree(Context(), r, &none), HasMessage("E30008 invalid argument: no decisions specified"));
}

TEST_F(ServiceTest, PolicyListingsHonourFieldMasks) {
  struct Case {
    std::vector<std::string> paths;
    bool raw, package_path, ast;
  } cases[] = {
      {{"package_path"}, false, true, false},
      {{"id", "raw"}, true, false, false},
      {{""}, true, true, true},
      {{"raw.x"}, true, true, true},  // invalid: the whole module
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths[0]);
    v2::ListPoliciesRequest req;
    for (const auto& p : c.paths) req.mutable_field_mask()->add_paths(p);
    v2::ListPoliciesResponse resp;
    ASSERT_THAT(svc_->ListPolicies(Context(), req, &resp), IsOk());
    ASSERT_EQ(resp.result_size(), 2);
    for (const auto& m : resp.result()) {
      EXPECT_EQ(m.has_raw(), c.raw);
      EXPECT_EQ(m.has_package_path(), c.package_path);
      EXPECT_EQ(m.has_ast(), c.ast);
      EXPECT_FALSE(m.has_package_root());
    }
  }
  v2::GetPolicyRequest get;
  // Ids are the engine's: the bundle's name joined with the module's path.
  auto listed = rt_->ListPolicies(Context());
  ASSERT_THAT(listed, IsOk());
  for (const auto& p : *listed) {
    if (p.ID.find("app/users/policy.lirra") != std::string::npos) get.set_id(p.ID);
  }
  v2::GetPolicyResponse one;
  ASSERT_THAT(svc_->GetPolicy(Context(), get, &one), IsOk());
  EXPECT_EQ(one.result().package_path(), "data.app.users");
  get.set_id("nope");
  auto st = svc_->GetPolicy(Context(), get, &one);
  EXPECT_EQ(CodeOf(st), "E10004");
  EXPECT_THAT(st, HasMessage("E10004 policy not found: with ID [nope]"));
}

// --- ostreld as a process ------------------------------------------------------------------------

class Ostreld : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ostreld-az-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    grpc_ = testutil::ReservePort();
    http_ = testutil::ReservePort();
    std::string cfg = (dir_ / "c.yaml").string();
    std::ofstream(cfg) << "version: 2\nlogging:\n  log_level: info\npexo:\n  instance_id: test\n"
                       << PexoExtra() << "  local_bundles:\n"
                       << "    paths: [" << BundlePaths() << "]\napi:\n  services:\n    authorizer:\n"
                       << "      grpc:\n        listen_address: 127.0.0.1:" << grpc_ << "\n"
                       << "      gateway:\n        listen_address: 127.0.0.1:" << http_ << "\n";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // Bundle paths are relative to the source folder; policy ids begin with the path as configured.
    posix_spawn_file_actions_addchdir_np(&fa, SrcDir().c_str());
    std::string bin = OSTRELD_BINARY;
    std::vector<std::string> args = {bin, "run", "-c", cfg};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = out[0];
    // Ready once the gateway answers.
    for (int i = 0; i < 300; ++i) {
      if (testutil::Http("GET", Url("/api/v2/info")).status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "ostreld did not start: " << Drain();
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      testutil::WaitChild(pid_, std::chrono::seconds(120));
    }
    if (out_ >= 0) close(out_);
    std::filesystem::remove_all(dir_);
  }
  std::string Drain() {
    std::string text;
    char buf[4096];
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, 100) > 0) {
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }
  // More keys of the "pexo" section, each line indented by two spaces.
  virtual std::string PexoExtra() const { return ""; }
  // The bundle folders to serve, as YAML list items; called once the test's own folder exists.
  virtual std::string BundlePaths() const { return "\"authorizer/testdata/bundle\""; }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(http_) + path; }
  std::unique_ptr<v2::Authorizer::Stub> Stub() {
    return v2::Authorizer::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_), grpc::InsecureChannelCredentials()));
  }

  std::filesystem::path dir_;
  int grpc_ = 0, http_ = 0, out_ = -1;
  pid_t pid_ = -1;
};

TEST_F(Ostreld, ServesEveryMethodOverGRPC) {
  auto stub = Stub();
  {
    grpc::ClientContext cc;
    v2::IsRequest req;
    req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_MANUAL);
    req.mutable_identity_context()->set_identity("manual-admin");
    req.mutable_policy_context()->set_path("app.orders");
    req.mutable_policy_context()->add_decisions("allowed");
    req.mutable_policy_context()->add_decisions("enabled");
    v2::IsResponse resp;
    ASSERT_TRUE(stub->Is(&cc, req, &resp).ok());
    ASSERT_EQ(resp.decisions_size(), 2);
    EXPECT_TRUE(resp.decisions(0).is());
    EXPECT_EQ(resp.decisions(1).decision(), "enabled");
  }
  {
    grpc::ClientContext cc;
    v2::IsRequest req;
    v2::IsResponse resp;
    auto st = stub->Is(&cc, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(st.error_message(), HasSubstr("E30008"));
  }
  {
    grpc::ClientContext cc;
    v2::QueryRequest req;
    req.set_query("x = data.limits.max");
    req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
    v2::QueryResponse resp;
    ASSERT_TRUE(stub->Query(&cc, req, &resp).ok());
    EXPECT_EQ(resp.response().fields().at("result").list_value().values_size(), 1);
  }
  {
    grpc::ClientContext cc;
    v2::CompileRequest req;
    req.set_query("data.app.orders.visible == true");
    req.add_unknowns("input.resource");
    req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
    v2::CompileResponse resp;
    ASSERT_TRUE(stub->Compile(&cc, req, &resp).ok());
    EXPECT_TRUE(resp.result().fields().contains("queries"));
  }
  {
    grpc::ClientContext cc;
    v2::DecisionTreeRequest req;
    req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
    req.mutable_policy_context()->set_path("app");
    req.mutable_policy_context()->add_decisions("enabled");
    v2::DecisionTreeResponse resp;
    ASSERT_TRUE(stub->DecisionTree(&cc, req, &resp).ok());
    EXPECT_TRUE(resp.path().fields().contains("app.orders"));
  }
  {
    grpc::ClientContext cc;
    v2::ListPoliciesResponse resp;
    ASSERT_TRUE(stub->ListPolicies(&cc, v2::ListPoliciesRequest(), &resp).ok());
    EXPECT_EQ(resp.result_size(), 2);
  }
  {
    grpc::ClientContext cc;
    v2::GetPolicyRequest req;
    req.set_id("missing");
    v2::GetPolicyResponse resp;
    EXPECT_EQ(stub->GetPolicy(&cc, req, &resp).error_code(), grpc::StatusCode::NOT_FOUND);
  }
  {
    grpc::ClientContext cc;
    v2::InfoResponse resp;
    ASSERT_TRUE(stub->Info(&cc, v2::InfoRequest(), &resp).ok());
    EXPECT_EQ(resp.os(), "linux");
  }
}

// Queries that once went wrong in the engine, through the query route of a running server: a function
// replaced by a function, and comprehensions nested deep in one short query.
TEST_F(Ostreld, QueryRouteEvaluatesReplacedFunctionsAndDeepComprehensions) {
  std::string nested = "1";
  for (int i = 0; i < 40; ++i) nested = (i % 2 == 0 ? "[y | y := " : "{y | y := ") + nested + (i % 2 == 0 ? "]" : "}");
  struct Case {
    std::string query;
    std::string contains;
  } cases[] = {
      {R"(x := upper(\"abc\") with upper as lower)", R"("x": "abc")"},
      {"x := count([1, 2]) with count as sum", R"("x": 3)"},
      {R"(upper(\"abc\", x) with upper as lower)", R"("x": "abc")"},
      // Counted, since responses cannot carry values nested that deep.
      {"x := count(" + nested + ")", R"("x": 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = testutil::Http("POST", Url("/api/v2/authz/query"),
                            R"({"query":")" + c.query + R"(","identity_context":{"type":"IDENTITY_TYPE_NONE"}})",
                            {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.contains));
  }
  // An instrumented query answers with the evaluator's own timers and counters.
  auto m = testutil::Http("POST", Url("/api/v2/authz/query"),
                          R"({"query":"x = data.app.orders.greeting","options":{"metrics":true,"instrument":true},)"
                          R"("identity_context":{"type":"IDENTITY_TYPE_MANUAL","identity":"bob"}})",
                          {"Content-Type: application/json"});
  EXPECT_EQ(m.status, 200) << m.body;
  for (const char* name : {"timer_lirra_query_eval_ns", "timer_eval_op_plug_ns", "timer_eval_op_builtin_call_ns",
                           "counter_eval_op_virtual_cache_miss"}) {
    EXPECT_THAT(m.body, HasSubstr(name));
  }
}

// The answers of Query and Compile are written straight from the evaluation for each transport: the
// REST answer and the gRPC answer of the same call carry the same values as the protobuf JSON mapping
// gives them (numbers as doubles, sets as sorted lists, texts escaped and valid UTF-8, non-text keys
// as their JSON text), with traces, metrics and residues alike.
TEST_F(Ostreld, RestAndGrpcAnswersCarryTheSameValues) {
  auto stub = Stub();
  const std::string none = R"("identity_context":{"type":"IDENTITY_TYPE_NONE"})";
  struct Case {
    std::string query;
    std::string input;
    int trace;
    bool compile;
  } cases[] = {
      {"x := [1, 2.5, -0, 1e21, 12345678901234567890, 0.1, -7]", "", 0, false},
      {R"(x := {"b": 1, "a": [true, false, null], "c": {"d": {}}, "e": []})", "", 0, false},
      {R"(x := {3, 1, "a", [1], {"k": 2}})", "", 0, false},
      {R"(x := {1: "a", "1": "b", [2]: "c"})", "", 0, false},
      {R"(x := "a<b>&'=\"\\ \u00e9 \u2028 \u0001 \t \ud83d\ude00")", "", 0, false},
      {"x := input; y := 2; true", R"({"k": [1, {"z": "\u00ff"}], "e": {}})", 0, false},
      {"data.app.orders.greeting", "", 0, false},
      {"false", "", 0, false},
      {"x := 1; x > 0", "", v2::TRACE_LEVEL_FULL, false},
      {"data.app.orders.visible == true", "", v2::TRACE_LEVEL_NOTES, true},
      {"input.x == [1, {\"a\": 2}]", "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string options = c.trace != 0 ? R"(,"options":{"trace":")" +
                                                   v2::TraceLevel_Name(static_cast<v2::TraceLevel>(c.trace)) +
                                                   R"(","trace_summary":true})"
                                             : "";
    const std::string body = "{\"query\":" + nlohmann::json(c.query).dump() +
                             (c.input.empty() ? "" : ",\"input\":" + nlohmann::json(c.input).dump()) +
                             (c.compile ? R"(,"unknowns":["input"])" : "") + options + "," + none + "}";
    auto r = testutil::Http("POST", Url(c.compile ? "/api/v2/authz/compile" : "/api/v2/authz/query"), body,
                            {"Content-Type: application/json"});
    ASSERT_EQ(r.status, 200) << r.body;
    grpc::ClientContext cc;
    std::string json;
    google::protobuf::util::JsonPrintOptions o;
    o.preserve_proto_field_names = true;
    o.always_print_primitive_fields = true;
    if (c.compile) {
      v2::CompileRequest req;
      req.set_query(c.query);
      req.add_unknowns("input");
      req.mutable_options()->set_trace(static_cast<v2::TraceLevel>(c.trace));
      req.mutable_options()->set_trace_summary(c.trace != 0);
      req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
      v2::CompileResponse resp;
      ASSERT_TRUE(stub->Compile(&cc, req, &resp).ok());
      ASSERT_TRUE(google::protobuf::util::MessageToJsonString(resp, &json, o).ok());
    } else {
      v2::QueryRequest req;
      req.set_query(c.query);
      req.set_input(c.input);
      req.mutable_options()->set_trace(static_cast<v2::TraceLevel>(c.trace));
      req.mutable_options()->set_trace_summary(c.trace != 0);
      req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
      v2::QueryResponse resp;
      ASSERT_TRUE(stub->Query(&cc, req, &resp).ok());
      ASSERT_TRUE(google::protobuf::util::MessageToJsonString(resp, &json, o).ok());
    }
    auto rest = nlohmann::json::parse(r.body);
    auto grpc_answer = nlohmann::json::parse(json);
    // The timers differ from call to call; their names do not.
    for (auto* doc : {&rest, &grpc_answer}) {
      for (auto& [k, v] : (*doc)["metrics"].items()) v = 0;
    }
    EXPECT_EQ(rest, grpc_answer) << r.body.substr(0, 600) << "\n" << json.substr(0, 600);
  }
}

TEST_F(Ostreld, ServesEveryRouteOverHTTP) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* contains;
  } cases[] = {
      {"POST", "/api/v2/authz/is",
       R"({"identity_context":{"type":"IDENTITY_TYPE_NONE"},"policy_context":{"path":"app.orders","decisions":["enabled"]}})",
       200, R"("is": true)"},
      {"POST", "/api/v2/authz/is", "", 400, "policy context not set"},
      {"POST", "/api/v2/authz/is", "{", 400, ""},
      {"POST", "/api/v2/authz/is",
       R"({"identity_context":{"type":"IDENTITY_TYPE_NONE"},"policy_context":{"path":"app.orders","decisions":["nope"]}})",
       400, "E30010"},
      {"POST", "/api/v2/authz/query",
       R"({"query":"x = data.limits.max","identity_context":{"type":"IDENTITY_TYPE_NONE"}})", 200, R"("x": 3)"},
      // The caller's own mistakes are invalid arguments; a failure without a code keeps its cause.
      {"POST", "/api/v2/authz/query",
       R"({"query":"x = 1","input":"[1]","identity_context":{"type":"IDENTITY_TYPE_NONE"}})", 400,
       "E30008 invalid argument: failed to unmarshal input - make sure it's a valid JSON object"},
      {"POST", "/api/v2/authz/query", R"({"query":"x = y","identity_context":{"type":"IDENTITY_TYPE_NONE"}})", 400,
       "E30010 invalid query"},
      {"POST", "/api/v2/authz/compile",
       R"({"query":"x = y","unknowns":["input.a"],"identity_context":{"type":"IDENTITY_TYPE_NONE"}})", 400,
       "E30010 invalid query"},
      {"POST", "/api/v2/authz/is",
       R"({"identity_context":{"type":"IDENTITY_TYPE_NONE"},"policy_context":{"path":"app.orders","decisions":["price"]}})",
       500, "E00000 an unknown error has occurred: non-boolean outcome for decision [price]: 12"},
      {"POST", "/api/v2/authz/compile",
       R"({"query":"data.app.orders.visible == true","unknowns":["input.resource"],"identity_context":{"type":"IDENTITY_TYPE_NONE"}})",
       200, "\"queries\""},
      {"POST", "/api/v2/authz/decisiontree",
       R"({"identity_context":{"type":"IDENTITY_TYPE_NONE"},"policy_context":{"path":"app","decisions":["enabled"]},"options":{"path_separator":"PATH_SEPARATOR_SLASH"}})",
       200, "\"app/orders\""},
      {"GET", "/api/v2/policies?field_mask=id,package_path", "", 200, R"("package_path": "data.app.users")"},
      // A local bundle's policy ids are its path as configured followed by the path inside the bundle.
      {"GET", "/api/v2/policies/authorizer/testdata/bundle/app/users/policy.lirra?id=x", "", 200,
       R"("id": "authorizer/testdata/bundle/app/users/policy.lirra")"},
      {"GET", "/api/v2/policies/policy.lirra", "", 404, "with ID [policy.lirra]"},
      // An encoded slash in the first segment reaches ids that begin with "/" (local bundles).
      {"GET", "/api/v2/policies/%2Fnope/policy.lirra", "", 404, "with ID [/nope/policy.lirra]"},
      {"GET", "/api/v2/info", "", 200, "\"os\": \"linux\""},
      {"GET", "/authorizer/openapi.json", "", 200, R"("url": "http://127.0.0.1:)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    auto r = testutil::Http(c.method, Url(c.path), c.body, {"Content-Type: application/json"});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.contains));
  }
  auto doc = testutil::Http("GET", Url("/authorizer/openapi.json"), "", {"X-Forwarded-Proto: https"});
  EXPECT_EQ(doc.headers["content-type"], "application/json");
  EXPECT_THAT(doc.body, HasSubstr(R"("url": "https://127.0.0.1:)"));
}

// A JSON text as the member of a request body.
std::string JSONText(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

// The caller's own mistakes reach the caller as such over both transports: a token that is no JWT is
// unauthenticated; a result that no response carries, a query whose values conflict and unknowns that
// are no references are invalid arguments, each with its reason; a decision named twice is answered.
TEST_F(Ostreld, CallerErrorsAreAnsweredAsTheCallersOverRESTAndGRPC) {
  std::string deep_input;
  for (int i = 0; i < 1000; ++i) deep_input += R"({"a":)";
  deep_input += "1" + std::string(1000, '}');
  const std::string none = R"("identity_context":{"type":"IDENTITY_TYPE_NONE"})";
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string contains;
  } cases[] = {
      {"/api/v2/authz/is",
       R"({"identity_context":{"type":"IDENTITY_TYPE_JWT","identity":"not-a-jwt"},"policy_context":{"path":"app.orders","decisions":["allowed"]}})",
       401, "E30007 authentication failed: encoded JWT had no period separators"},
      {"/api/v2/authz/decisiontree",
       "{" + none + R"(,"policy_context":{"path":"app","decisions":["enabled","enabled"]}})", 200,
       R"("enabled": true)"},
      {"/api/v2/authz/query", R"({"query":"x = input","input":)" + JSONText(deep_input) + "," + none + "}", 400,
       "E30010 invalid query: result cannot be returned: Message too deep"},
      {"/api/v2/authz/query", R"({"query":"x = 1e400",)" + none + "}", 400,
       "E30010 invalid query: result cannot be returned: Number exceeds the range of double"},
      {"/api/v2/authz/query",
       R"({"query":)" + JSONText(R"(x := {k: v | some v in [1, 2]; k := "a"})") + "," + none + "}", 400,
       "eval_conflict_error: object keys must be unique"},
      {"/api/v2/authz/compile", R"({"query":"data.app.orders.visible == true","unknowns":["((("],)" + none + "}", 400,
       R"(E30008 invalid argument: unknown \"(((\": failed to parse term)"},
      {"/api/v2/authz/compile",
       R"({"query":"data.app.orders.visible == true","unknowns":["input"],"disable_inlining":["1"],)" + none + "}", 400,
       R"(E30008 invalid argument: disable_inlining \"1\": expected ref but got 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 120));
    auto r = testutil::Http("POST", Url(c.path), c.body, {"Content-Type: application/json"});
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 400);
    EXPECT_THAT(r.body, HasSubstr(c.contains));
  }

  auto stub = Stub();
  {
    grpc::ClientContext cc;
    v2::IsRequest req;
    req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_JWT);
    req.mutable_identity_context()->set_identity("a.b.c");
    req.mutable_policy_context()->set_path("app.orders");
    req.mutable_policy_context()->add_decisions("allowed");
    v2::IsResponse resp;
    auto st = stub->Is(&cc, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), "E30007 authentication failed: illegal base64url string: b");
  }
  // Arrays nested as deep as a response carries arrive whole; one level more is refused.
  for (auto [depth, code] : {std::pair{44, grpc::StatusCode::OK}, std::pair{45, grpc::StatusCode::INVALID_ARGUMENT},
                             std::pair{60, grpc::StatusCode::INVALID_ARGUMENT}}) {
    SCOPED_TRACE(depth);
    grpc::ClientContext cc;
    v2::QueryRequest req;
    req.set_query("x = " + std::string(depth, '[') + "1" + std::string(depth, ']'));
    req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
    v2::QueryResponse resp;
    auto st = stub->Query(&cc, req, &resp);
    EXPECT_EQ(st.error_code(), code) << st.error_message();
    if (code != grpc::StatusCode::OK) {
      EXPECT_THAT(st.error_message(), StartsWith("E30010 invalid query: result cannot be returned"));
    }
  }
  // Over REST alike: a result the response carries is answered whole, with its texts escaped as
  // everywhere else; one level more is the caller's error.
  struct RestCase {
    int depth;
    std::string leaf;    // the innermost element, as the query writes it
    std::string answer;  // and as the answer writes it
    int status;
  } rest_cases[] = {
      {28, "1", "1", 200}, {29, "1", "1", 200}, {44, "1", "1", 200}, {44, R"("a<b")", R"("a\u003cb")", 200},
      {45, "1", "", 400},
  };
  for (const auto& c : rest_cases) {
    SCOPED_TRACE(std::to_string(c.depth) + " " + c.leaf);
    const std::string query = "x = " + std::string(c.depth, '[') + c.leaf + std::string(c.depth, ']');
    auto r = testutil::Http("POST", Url("/api/v2/authz/query"), R"({"query":)" + JSONText(query) + "," + none + "}",
                            {"Content-Type: application/json"});
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 400);
    if (c.status != 200) {
      EXPECT_THAT(r.body, HasSubstr("E30010 invalid query: result cannot be returned"));
      continue;
    }
    std::string compact;
    for (char ch : r.body) {
      if (ch != ' ' && ch != '\n') compact.push_back(ch);
    }
    EXPECT_THAT(compact, HasSubstr(R"("x":)" + std::string(c.depth, '[') + c.answer + std::string(c.depth, ']')));
  }
  {
    grpc::ClientContext cc;
    v2::CompileRequest req;
    req.set_query("data.app.orders.visible == true");
    req.add_unknowns("(((");
    req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
    v2::CompileResponse resp;
    auto st = stub->Compile(&cc, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(st.error_message(), StartsWith("E30008 invalid argument: unknown \"(((\""));
  }
  {
    grpc::ClientContext cc;
    v2::DecisionTreeRequest req;
    req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
    req.mutable_policy_context()->set_path("app");
    req.mutable_policy_context()->add_decisions("enabled");
    req.mutable_policy_context()->add_decisions("enabled");
    v2::DecisionTreeResponse resp;
    ASSERT_TRUE(stub->DecisionTree(&cc, req, &resp).ok());
    EXPECT_TRUE(resp.path().fields().at("app.orders").struct_value().fields().at("enabled").bool_value());
  }
}

// A failed query is logged with a bounded excerpt of it and its size: a 400 KB query makes no 400 KB
// line, and the bearer token in its http.send headers reaches no line, while the caller's error still
// quotes the query whole.
TEST_F(Ostreld, FailedQueriesAreLoggedBoundedWithoutTheirStrings) {
  // The server's output is read all along, so that no write of it waits for a reader.
  std::string output;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[65536];
    while (!done.load()) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, static_cast<size_t>(n));
    }
  });
  const std::string token = "tok-0c61f9e2";
  const std::string query =
      R"(x := http.send({"method": "get", "url": "https://h.test", "headers": {"Authorization": "Bearer )" + token +
      R"("}}); y := input.)" + std::string(400 * 1024, 'k');
  auto r = testutil::Http("POST", Url("/api/v2/authz/query"),
                          R"({"query":)" + JSONText(query) + R"(,"identity_context":{"type":"IDENTITY_TYPE_NONE"}})",
                          {"Content-Type: application/json"});
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 400);
  EXPECT_THAT(r.body, HasSubstr(token));
  EXPECT_THAT(r.body, HasSubstr("unsafe built-in function calls in expression: http.send"));
  // Both records are written before the answer; give the pipe a moment to deliver them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = true;
  reader.join();
  EXPECT_EQ(output.find(token), std::string::npos);
  EXPECT_THAT(output, HasSubstr("error evaluating query"));
  EXPECT_THAT(output, HasSubstr("query-size"));
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 8u * 1024) << line.substr(0, 300);
}

// A client made from the OpenAPI document fills the policy route's one path parameter with the whole
// id, percent-encoded as every path parameter is: each form of id (one segment, several, rooted)
// reaches the server as it is.
TEST_F(Ostreld, DocumentedPolicyRouteTakesEveryFormOfId) {
  const auto doc = nlohmann::json::parse(authorizer::openapi::Template());
  std::string route;
  std::vector<std::string> params;
  for (const auto& [path, item] : doc["paths"].items()) {
    if (!item.contains("get") || item["get"].value("operationId", "") != "policies.get") continue;
    route = path;
    for (const auto& p : item["get"]["parameters"]) {
      if (p["in"] == "path") params.push_back(p["name"]);
    }
  }
  ASSERT_EQ(params, std::vector<std::string>{"id"}) << route;
  const size_t at = route.find("{id}");
  ASSERT_NE(at, std::string::npos) << route;
  auto encode = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += Format("%%%02X", static_cast<unsigned>(c));
      }
    }
    return out;
  };
  const std::string stored = "authorizer/testdata/bundle/app/users/policy.lirra";
  struct Case {
    std::string id;
    int status;
    std::string contains;
  } cases[] = {{stored, 200, R"("id": ")" + stored + "\""},
               {"policy.lirra", 404, "with ID [policy.lirra]"},
               {"/nope/app/policy.lirra", 404, "with ID [/nope/app/policy.lirra]"},
               {"a b/\xc3\xbc.lirra", 404, "with ID [a b/\xc3\xbc.lirra]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string path = route;
    path.replace(at, 4, encode(c.id));
    auto r = testutil::Http("GET", Url(path));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.contains));
  }
}

// The Is route reads its bodies in one parse of its own, yet refuses every bad body with the answer
// the gateway's body check gives on a route without such a reader (the query route), byte for byte:
// the check's own cases, as whole bodies and inside the resource of a body the reader would take, and
// what only its parser would let through (nesting past the check's limit, white space JSON does not
// know around the body).
TEST_F(Ostreld, IsRouteRefusesBadBodiesAsTheBodyCheckDoes) {
  const std::vector<std::string> json = {"Content-Type: application/json"};
  const std::string head =
      R"("policy_context":{"path":"app.orders","decisions":["enabled"]},"identity_context":{"type":"IDENTITY_TYPE_NONE"})";
  const std::string good = "{" + head + R"(,"resource_context":{"a":1}})";
  // Values the check refuses, each as a value of its own.
  const std::vector<std::string> bad_values = {
      R"({"a" 1})",   R"([1,])",  R"({"a":1,})", "tru",          "nul!",
      "01",           "1.",       R"("\ud800")", R"("\udc00x")", R"("\ud800\u0041")",
      "\"\xff\xfe\"", "\"a\nb\"", R"("\x")",     R"("\u12")",    "\"\xed\xa0\x80\""};
  std::vector<std::string> bodies = {good + "xyz", good + good, "\xef\xbb\xbf" + good,
                                     "\f" + good,  good + "\v", good.substr(0, good.size() - 1)};
  for (const std::string& v : bad_values) {
    bodies.push_back(v);
    bodies.push_back("{" + head + R"(,"resource_context":{"v":)" + v + "}}");
  }
  // Nested one level deeper than the check allows: the resource at the second level, 31 arrays in it.
  const std::string deep =
      "{" + head + R"(,"resource_context":{"v":)" + std::string(31, '[') + std::string(31, ']') + "}}";
  bodies.push_back(deep);
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const auto is = testutil::Http("POST", Url("/api/v2/authz/is"), body, json);
    const auto checked = testutil::Http("POST", Url("/api/v2/authz/query"), body, json);
    EXPECT_EQ(checked.status, 400) << checked.body;
    EXPECT_THAT(checked.body, HasSubstr("invalid JSON body: "));
    EXPECT_EQ(is.status, checked.status);
    EXPECT_EQ(is.body, checked.body);
  }
  // One level less is within the limit, and JSON white space around a body is no fault.
  const std::string within =
      "{" + head + R"(,"resource_context":{"v":)" + std::string(30, '[') + std::string(30, ']') + "}}";
  for (const std::string& body : {good, within, "\n " + good + " \t"}) {
    SCOPED_TRACE(body);
    const auto is = testutil::Http("POST", Url("/api/v2/authz/is"), body, json);
    EXPECT_EQ(is.status, 200) << is.body;
    EXPECT_THAT(is.body, HasSubstr(R"("is": true)"));
  }
}

// A query of a billion steps that builds hardly any values: only its deadline or its caller's
// leaving ends it.
constexpr const char* kHeavyQuery = "a := numbers.range(1, 1000); some i in a; some j in a; some k in a; i + j + k < 0";

const std::vector<std::string> kJSON = {"Content-Type: application/json"};

std::string QueryBody(const std::string& query) {
  return R"({"query":")" + query + R"(","identity_context":{"type":"IDENTITY_TYPE_NONE"}})";
}

// The processor time a process has used so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i >= 14) ticks += std::stod(f);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The threads of a process that run or are ready to: an evaluation under way keeps one so.
int RunningThreads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'R') ++n;
  }
  return n;
}

// Polls `holds` every 20 ms until it is true, for at most `limit`.
bool Eventually(const std::function<bool()>& holds, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A REST call whose client gives up ends with it: the server stops spending time on it at once. A
// server told to stop while evaluations run ends them and stops promptly, not at its forced-stop
// bound of 30 s, and their callers learn that the server stopped.
TEST_F(Ostreld, AbandonedRestCallsEndAndStopIsBounded) {
  const std::string body = QueryBody(kHeavyQuery);
  const std::string request =
      "POST /api/v2/authz/query HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  {
    testutil::RawConn client(http_);
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(client.ReadUntil("HTTP/1.1", std::chrono::milliseconds(500)), "") << "answered before giving up";
  }
  // Idle: less than a tenth of a processor over half a second.
  EXPECT_TRUE(Eventually(
      [&] {
        const double before = CpuSeconds(pid_);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return CpuSeconds(pid_) - before < 0.05;
      },
      std::chrono::seconds(10)))
      << "the abandoned query still runs";

  // One evaluation over each transport, both under way when the server is told to stop.
  testutil::HttpResult rest;
  std::thread rest_client([&] { rest = testutil::Http("POST", Url("/api/v2/authz/query"), body, kJSON); });
  grpc::Status rpc;
  std::thread rpc_client([&] {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    v2::QueryRequest req;
    req.set_query(kHeavyQuery);
    req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
    v2::QueryResponse resp;
    rpc = Stub()->Query(&cc, req, &resp);
  });
  int seen = 0;  // consecutive looks that found both running
  EXPECT_TRUE(
      Eventually([&] { return (seen = RunningThreads(pid_) >= 2 ? seen + 1 : 0) >= 3; }, std::chrono::seconds(30)))
      << "the evaluations did not start";
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  const testutil::ChildExit exit = testutil::WaitChild(pid_, std::chrono::seconds(10));
  pid_ = -1;
  EXPECT_FALSE(exit.timed_out) << "no exit within 10 s of SIGTERM";
  EXPECT_EQ(exit.Code(), 0);
  rest_client.join();
  rpc_client.join();
  EXPECT_EQ(rest.status, 499) << rest.body;
  EXPECT_THAT(rest.body, HasSubstr("server stopped"));
  EXPECT_EQ(rpc.error_code(), grpc::StatusCode::CANCELLED) << rpc.error_message();
  EXPECT_EQ(rpc.error_message(), "server stopped");
}

// A query whose compilation would take hours (a body in the reverse of its safe order) holds up no
// other call while it compiles, and ends at its deadline: the stop that follows, which waits for the
// store's readers, is not held by it.
TEST_F(Ostreld, ALongCompilationHoldsUpNoOtherCallAndEndsAtItsDeadline) {
  std::string reversed;
  for (int i = 20000; i > 0; --i) reversed += "x" + std::to_string(i) + " = x" + std::to_string(i - 1) + " + 1; ";
  reversed += "x0 = 1";
  // The server logs the failed query whole: its output is read until it exits, lest a full pipe
  // hold the logging thread.
  std::thread drain([fd = out_] {
    char buf[65536];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  });
  std::atomic<bool> slow_done{false};
  grpc::Status slow;
  grpc::ClientContext slow_cc;
  slow_cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  std::thread slow_client([&] {
    v2::QueryRequest req;
    req.set_query(reversed);
    req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
    v2::QueryResponse resp;
    slow = Stub()->Query(&slow_cc, req, &resp);
    slow_done = true;
  });
  for (int i = 0; i < 100 && !slow_done; ++i) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    v2::QueryRequest req;
    req.set_query("x = " + std::to_string(i));
    req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
    v2::QueryResponse resp;
    auto st = Stub()->Query(&cc, req, &resp);
    ASSERT_TRUE(st.ok()) << "call " << i << ": " << st.error_message();
  }
  ASSERT_FALSE(slow_done) << "the long query ended early: " << slow.error_message();
  slow_client.join();
  EXPECT_EQ(slow.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << slow.error_message();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_FALSE(testutil::WaitChild(pid_, std::chrono::seconds(30)).timed_out) << "no exit within 30 s of SIGTERM";
  pid_ = -1;
  drain.join();
}

// A server whose only bundle holds a chain of 1 000 functions, each calling the next.
class ChainOstreld : public Ostreld {
 protected:
  std::string BundlePaths() const override {
    std::filesystem::create_directories(dir_ / "chain" / "chain");
    std::ofstream policy(dir_ / "chain" / "chain" / "policy.lirra");
    policy << "package chain\n\n";
    for (int i = 0; i < 999; ++i) policy << "f" << i << "(x) := f" << i + 1 << "(x + 1)\n";
    policy << "f999(x) := x\n";
    std::ofstream(dir_ / "chain" / ".manifest") << R"({"roots": ["chain"]})";
    return "\"" + (dir_ / "chain").string() + "\"";
  }
};

// A chain of function calls deeper than the evaluator allows ends with its depth error, on a server's
// own threads, and the server goes on answering.
TEST_F(ChainOstreld, DeepFunctionChainsEndWithTheDepthError) {
  auto query = [&](const std::string& q) {
    return testutil::Http("POST", Url("/api/v2/authz/query"),
                          R"({"query":")" + q + R"(","identity_context":{"type":"IDENTITY_TYPE_NONE"}})",
                          {"Content-Type: application/json"});
  };
  auto shallow = query("x := data.chain.f600(0)");
  EXPECT_EQ(shallow.status, 200) << shallow.body;
  EXPECT_THAT(shallow.body, HasSubstr(R"("x": 399)"));
  auto deep = query("x := data.chain.f0(0)");
  EXPECT_NE(deep.status, 200) << deep.body;
  EXPECT_THAT(deep.body, HasSubstr("evaluation depth limit exceeded"));
  auto after = query("x := data.chain.f990(0)");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_THAT(after.body, HasSubstr(R"("x": 9)"));
}

// A server with tight evaluation bounds. Its value budget is spent in a small part of its deadline even
// on a loaded machine, so that the query that builds too much meets the budget, not the deadline.
class BoundedOstreld : public Ostreld {
 protected:
  std::string PexoExtra() const override { return "  evaluation_timeout: 1s\n  max_evaluation_values: 100000\n"; }
};

// Calls that set no deadline get the server's; the value budget ends what would build too much;
// decision lists and bodies the engine should never see are refused as invalid arguments.
TEST_F(BoundedOstreld, EvaluationBoundsAndRefusedRequests) {
  auto deadline = testutil::Http("POST", Url("/api/v2/authz/query"), QueryBody(kHeavyQuery), kJSON);
  EXPECT_EQ(deadline.status, 504) << deadline.body;
  EXPECT_THAT(deadline.body, HasSubstr("evaluation deadline exceeded"));
  {
    grpc::ClientContext cc;
    v2::QueryRequest req;
    req.set_query(kHeavyQuery);
    req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
    v2::QueryResponse resp;
    auto st = Stub()->Query(&cc, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
  }
  auto budget = testutil::Http(
      "POST", Url("/api/v2/authz/query"),
      QueryBody("x := count([1 | some i in numbers.range(1, 1000); some j in numbers.range(1, 1000)])"), kJSON);
  EXPECT_EQ(budget.status, 400) << budget.body;
  EXPECT_THAT(budget.body, HasSubstr("eval_budget_error"));

  std::string decisions;
  for (int i = 0; i <= kMaxDecisions; ++i) decisions += std::string(i ? "," : "") + "\"allowed\"";
  const std::string is = R"({"identity_context":{"type":"IDENTITY_TYPE_NONE"},"policy_context":{"path":"app.orders",)";
  auto many = testutil::Http("POST", Url("/api/v2/authz/is"), is + R"("decisions":[)" + decisions + "]}}", kJSON);
  EXPECT_EQ(many.status, 400) << many.body;
  EXPECT_THAT(many.body, HasSubstr("E30008"));
  EXPECT_THAT(many.body, HasSubstr("more than the 100 allowed"));
  for (const std::string& bad : {is + R"("decisions":["enabled"]}})" + "xyz", is + R"("decisions":["\ud800"]}})"}) {
    auto r = testutil::Http("POST", Url("/api/v2/authz/is"), bad, kJSON);
    EXPECT_EQ(r.status, 400) << bad << ": " << r.body;
  }
}

// A server whose evaluations may build 10 MB each.
class ByteBoundedOstreld : public Ostreld {
 protected:
  std::string PexoExtra() const override { return "  max_evaluation_bytes: 10000000\n"; }
};

// Texts of 4 KB built by the thousand, each only a few bytes longer than the operand it is made
// from, end with the byte budget's error, for five callers at once; a range past the value budget
// ends with its error instead of counting nothing. The server answers as before afterwards.
TEST_F(ByteBoundedOstreld, BudgetsEndWhatWouldBuildTooMuch) {
  const std::string texts =
      R"j({"query":"x := count([y | some i in numbers.range(1, 100000); y := concat(\"\", [input.s, format_int(i, 10)])])",)j"
      R"j("input":"{\"s\": \")j" +
      std::string(4000, 'a') + R"j(\"}","identity_context":{"type":"IDENTITY_TYPE_NONE"}})j";
  std::vector<testutil::HttpResult> answers(5);
  std::vector<std::thread> callers;
  for (auto& a : answers) {
    callers.emplace_back([&] { a = testutil::Http("POST", Url("/api/v2/authz/query"), texts, kJSON); });
  }
  for (auto& t : callers) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_THAT(a.body, HasSubstr("eval_budget_error: evaluation would build more than 10000000 bytes"));
  }
  auto range = testutil::Http("POST", Url("/api/v2/authz/query"),
                              QueryBody("x := count([i | some i in numbers.range(1, 100000000); i == 5]) == 0"), kJSON);
  EXPECT_EQ(range.status, 400) << range.body;
  EXPECT_THAT(range.body, HasSubstr("eval_budget_error: evaluation would build more than 10000000 values"));
  auto small =
      testutil::Http("POST", Url("/api/v2/authz/query"), QueryBody("x := count(numbers.range(1, 1000))"), kJSON);
  EXPECT_EQ(small.status, 200) << small.body;
  EXPECT_THAT(small.body, HasSubstr(R"("x": 1000)"));
}

// A server whose only bundle holds policies that meet a limit of the engine's own reader, and
// functions and rules whose values conflict for every input.
class EdgeOstreld : public Ostreld {
 protected:
  std::string BundlePaths() const override {
    std::filesystem::create_directories(dir_ / "edge" / "t");
    std::ofstream(dir_ / "edge" / "t" / "policy.lirra") << R"(package t

deep := concat("", array.concat([s | some _ in numbers.range(1, 1001); s := "["], [s | some _ in numbers.range(1, 1001); s := "]"]))

f(x) if {
	v := json.unmarshal(deep)
	x
}

g(x) if {
	v := yaml.unmarshal(deep)
	x
}

not_f if not f(true)

none if count([1 | v := json.unmarshal(deep)]) == 0

not_g if not g(true)

valid := json.is_valid(deep)

c(x) := false if x > 0

c(x) := true if x > 1

p if c(5)

q := 1

q := 2

q := 3 if input.z

r if q == 1

ok if input.x == 1
)";
    std::ofstream(dir_ / "edge" / ".manifest") << R"({"roots": ["t"]})";
    return "\"" + (dir_ / "edge").string() + "\"";
  }
};

// A valid text nested one level past the JSON and YAML readers' depth ends the evaluation with the
// budget error (400, E30010) instead of making the call undefined, so neither a negation nor an
// empty comprehension answers true; eight callers at once each get it, and the server answers on.
// json.is_valid answers true: the text is valid.
TEST_F(EdgeOstreld, LimitsOfTheEnginesReadersEndTheEvaluationOverREST) {
  const std::vector<std::string> limited = {"x := data.t.not_f", "x := data.t.none", "x := data.t.not_g"};
  std::vector<testutil::HttpResult> answers(limited.size() * 8);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] {
      answers[i] = testutil::Http("POST", Url("/api/v2/authz/query"), QueryBody(limited[i % limited.size()]), kJSON);
    });
  }
  for (auto& t : callers) t.join();
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(limited[i % limited.size()]);
    EXPECT_EQ(answers[i].status, 400) << answers[i].body;
    EXPECT_THAT(answers[i].body, HasSubstr("E30010"));
    EXPECT_THAT(answers[i].body, HasSubstr("eval_budget_error"));
    EXPECT_THAT(answers[i].body, HasSubstr("exceeded max depth of 1000"));
  }
  auto valid = testutil::Http("POST", Url("/api/v2/authz/query"), QueryBody("x := data.t.valid"), kJSON);
  EXPECT_EQ(valid.status, 200) << valid.body;
  EXPECT_THAT(valid.body, HasSubstr(R"("x": true)"));
}

// A function or rule whose values conflict for every input fails in Compile as in Query, instead of
// compiling to a residue that allows everything; a policy without a conflict compiles as before.
TEST_F(EdgeOstreld, ConflictsFailInCompileAsInQuery) {
  auto compile = [&](const std::string& q) {
    return testutil::Http(
        "POST", Url("/api/v2/authz/compile"),
        R"({"query":")" + q + R"(","unknowns":["input"],"identity_context":{"type":"IDENTITY_TYPE_NONE"}})", kJSON);
  };
  for (const auto& [query, conflict] :
       std::vector<std::pair<std::string, std::string>>{{"data.t.p", "function data.t.c produced conflicting values"},
                                                        {"data.t.r", "rule data.t.q produced conflicting values"}}) {
    SCOPED_TRACE(query);
    auto evaluated = testutil::Http("POST", Url("/api/v2/authz/query"), QueryBody(query), kJSON);
    EXPECT_EQ(evaluated.status, 400) << evaluated.body;
    EXPECT_THAT(evaluated.body, HasSubstr("eval_conflict_error: " + conflict));
    auto compiled = compile(query);
    EXPECT_EQ(compiled.status, 400) << compiled.body;
    EXPECT_THAT(compiled.body, HasSubstr("eval_conflict_error: " + conflict));
    EXPECT_THAT(compiled.body, Not(HasSubstr("queries")));
  }
  auto plain = compile("data.t.ok");
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_THAT(plain.body, HasSubstr(R"("queries")"));
  EXPECT_THAT(plain.body, HasSubstr(R"("value": "x")"));
}

}  // namespace
}  // namespace ostrel::authorizer
