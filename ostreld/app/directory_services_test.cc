// The directory's services on a real host: gRPC server and gateway on loopback ports, the REST
// routes reached over HTTP (libcurl), the implementations replaced by fakes that record what
// reached them.

#include "internal/core/mutex.h"
#include "ostreld/app/directory_services.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <gtest/gtest.h>

#include <thread>

#include "brevane/authzen/access/v1/access.grpc.pb.h"
#include "brevane/directory/model/v3/model.grpc.pb.h"
#include "brevane/directory/pkg/derr/derr.h"
#include "brevane/directory/pkg/manifest/manifest.h"
#include "brevane/directory/pkg/validator/validator.h"
#include "brevane/directory/reader/v3/reader.grpc.pb.h"
#include "internal/core/testing.h"
#include "internal/grpc/middlewares.h"
#include "ostreld/service/builder/manager.h"
#include "ostreld/testutil/http_client.h"

namespace ostrel::app {
namespace {

using directory::ExporterServer;
using directory::ImporterServer;
using directory::ModelServer;
using directory::ReaderServer;
using directory::WriterServer;
namespace derr = directory::derr;
namespace manifest = directory::manifest;
namespace validator = directory::validator;
namespace wire = directory::wire;

namespace reader = brevane::directory::reader::v3;
namespace writer = brevane::directory::writer::v3;
namespace model = brevane::directory::model::v3;
namespace authzen_pb = ::authzen::access::v1;
using ::testing::HasSubstr;

// Keeps the declared names, so a field prints as object_type and not objectType. Fields that were
// not set are left out, which is why an empty request prints as "{}".
std::string JSON(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return out;
}

// Remembers the last request of each method as protocol-buffer JSON.
class Recorder {
 public:
  // Called on the server's threads while the test reads from its own, hence the lock. A later call
  // of the same method replaces the earlier record.
  void Put(const std::string& method, const google::protobuf::Message& m) {
    ostrel::MutexLock lock(mu_);
    last_[method] = JSON(m);
  }
  std::string Get(const std::string& method) {
    ostrel::MutexLock lock(mu_);
    return last_.count(method) ? last_[method] : "<none>";
  }

 private:
  ostrel::Mutex mu_;
  std::map<std::string, std::string> last_ GUARDED_BY(mu_);
};

// Methods not overridden here, GetRelation and CheckPermission among them, fall to the base class,
// which the tests for unimplemented methods depend on.
class FakeReader final : public ReaderServer {
 public:
  explicit FakeReader(Recorder& rec) : rec_(rec) {}
  Status GetObject(const Context&, const reader::GetObjectRequest& req, reader::GetObjectResponse* resp) override {
    rec_.Put("GetObject", req);
    resp->mutable_result()->set_type(req.object_type());
    resp->mutable_result()->set_id(req.object_id());
    return OkStatus();
  }
  Status GetObjects(const Context&, const reader::GetObjectsRequest& req, reader::GetObjectsResponse* resp) override {
    // Recorded before validation, so a request that the validator refuses still leaves a record.
    rec_.Put("GetObjects", req);
    OSTREL_RETURN_IF_ERROR(validator::GetObjectsRequest(&req));
    resp->mutable_page()->set_next_token("next");
    return OkStatus();
  }
  Status GetRelations(const Context&, const reader::GetRelationsRequest& req, reader::GetRelationsResponse*) override {
    rec_.Put("GetRelations", req);
    return validator::GetRelationsRequest(&req);
  }
  Status GetObjectMany(const Context&, const reader::GetObjectManyRequest& req,
                       reader::GetObjectManyResponse*) override {
    rec_.Put("GetObjectMany", req);
    return OkStatus();
  }
  Status Check(const Context&, const reader::CheckRequest& req, reader::CheckResponse* resp) override {
    rec_.Put("Check", req);
    // The answer depends on the relation alone: "viewer" is true, and everything else, an empty
    // relation included, is false.
    resp->set_check(req.relation() == "viewer");
    return OkStatus();
  }
  Status GetGraph(const Context&, const reader::GetGraphRequest& req, reader::GetGraphResponse*) override {
    rec_.Put("GetGraph", req);
    return OkStatus();
  }

 private:
  Recorder& rec_;
};

// The two deletions answer an empty result, and SetObject returns the object it was given.
class FakeWriter final : public WriterServer {
 public:
  explicit FakeWriter(Recorder& rec) : rec_(rec) {}
  Status SetObject(const Context&, const writer::SetObjectRequest& req, writer::SetObjectResponse* resp) override {
    rec_.Put("SetObject", req);
    *resp->mutable_result() = req.object();
    return OkStatus();
  }
  Status DeleteObject(const Context&, const writer::DeleteObjectRequest& req,
                      writer::DeleteObjectResponse* resp) override {
    rec_.Put("DeleteObject", req);
    // Touching the field marks it as present, so the answer carries an empty "result" object
    // instead of omitting it.
    resp->mutable_result();
    return OkStatus();
  }
  Status DeleteRelation(const Context&, const writer::DeleteRelationRequest& req,
                        writer::DeleteRelationResponse* resp) override {
    rec_.Put("DeleteRelation", req);
    resp->mutable_result();
    return OkStatus();
  }

 private:
  Recorder& rec_;
};

// Evaluations and ActionSearch are left to the base class, so that the access test can see them
// answered as unimplemented.
class FakeAccess final : public authzen::AccessServer {
 public:
  explicit FakeAccess(Recorder& rec) : rec_(rec) {}
  Status Evaluation(const Context&, const authzen::EvaluationRequest& req, authzen::EvaluationResponse* resp) override {
    rec_.Put("Evaluation", req);
    // Only the action's name decides: "can_read" is allowed, "can_write" or a missing action is
    // denied.
    resp->set_decision(req.action().name() == "can_read");
    resp->mutable_context();
    return OkStatus();
  }
  Status SubjectSearch(const Context&, const authzen::SubjectSearchRequest& req,
                       authzen::SubjectSearchResponse* resp) override {
    rec_.Put("SubjectSearch", req);
    // Creates a page with nothing set in it, so the test can check how its empty members are
    // written.
    resp->mutable_page();
    auto* s = resp->add_results();
    s->set_type("user");
    s->set_id("beth");
    return OkStatus();
  }

 private:
  Recorder& rec_;
};

// An in-memory manifest store behind the Model service, following the stream contract: metadata
// first, then the text in pieces of 65536 bytes, then on request the model.
class FakeModel final : public ModelServer {
 public:
  Status GetManifest(const Context& ctx, const model::GetManifestRequest&,
                     wire::Stream<model::GetManifestRequest, model::GetManifestResponse>& stream) override {
    std::string choice = manifest::IncomingManifestRequest(ctx);
    // Held until the stream ends, so a test cannot change the text or the tag between two messages
    // of one answer. For the same reason a test must release the lock before it sends a manifest
    // request.
    ostrel::MutexLock lock(mu_);
    seen_choice = choice;
    model::GetManifestResponse msg;
    msg.mutable_metadata()->set_etag(etag);
    msg.mutable_metadata()->mutable_updated_at()->set_seconds(updated);
    OSTREL_RETURN_IF_ERROR(stream.Send(msg));
    // Metadata has already been sent at this point; it goes out first for every choice.
    if (choice == manifest::kMetadataOnly) return OkStatus();
    if (choice != manifest::kModelOnly) {
      // A text of 200000 bytes goes out in four pieces, three of 65536 and a last one of 3392. An
      // empty text sends no piece at all.
      for (size_t at = 0; at < text.size(); at += 65536) {
        msg.mutable_body()->set_data(text.substr(at, 65536));
        OSTREL_RETURN_IF_ERROR(stream.Send(msg));
        // Fails only after a piece was sent successfully, so the receiver has metadata and some
        // text in hand when the error arrives.
        if (fail_after_first_piece) return Unexpected(derr::ErrUnknown().Msg("store read failed"));
      }
    }
    // The model is a fixed value and is not derived from the text, so changing the text does not
    // change it.
    if (choice == manifest::kModelOnly || choice == manifest::kWithModel) {
      (*msg.mutable_model()->mutable_fields())["version"].set_number_value(3);
      OSTREL_RETURN_IF_ERROR(stream.Send(msg));
    }
    return OkStatus();
  }
  Status SetManifest(const Context&,
                     wire::Stream<model::SetManifestRequest, model::SetManifestResponse>& stream) override {
    std::string got;
    size_t pieces = 0, largest = 0;
    model::SetManifestRequest req;
    // Recv ends the loop both at the normal end and on a failure; the status check after the loop
    // tells them apart.
    while (stream.Recv(&req)) {
      ++pieces;
      largest = std::max(largest, req.body().data().size());
      got += req.body().data();
    }
    // Returning here on a broken stream leaves the stored text as it was, since the pieces are
    // gathered in a local string first.
    OSTREL_RETURN_IF_ERROR(stream.status());
    // Taken only after everything was received, so a slow upload does not block the other methods.
    ostrel::MutexLock lock(mu_);
    text = got;
    set_pieces = pieces;
    set_largest = largest;
    model::SetManifestResponse resp;
    resp.mutable_result();
    return stream.Send(resp);
  }
  Status DeleteManifest(const Context&, const model::DeleteManifestRequest&,
                        model::DeleteManifestResponse* resp) override {
    ostrel::MutexLock lock(mu_);
    // Only the text is removed; the tag and the update time stay.
    text.clear();
    resp->mutable_result();
    return OkStatus();
  }

  // Public along with the fields below, because tests read and change them directly and must hold
  // the lock while doing so.
  ostrel::Mutex mu_;
  std::string text GUARDED_BY(mu_) = "model:\n  version: 3\n";
  std::string etag GUARDED_BY(mu_) = "1234";
  // Seconds since the Unix epoch; this value is the date that the manifest test expects in the
  // brevane-updated-at header.
  int64_t updated GUARDED_BY(mu_) = 1700000000;
  bool fail_after_first_piece GUARDED_BY(mu_) = false;
  std::string seen_choice GUARDED_BY(mu_) = "<none>";
  size_t set_pieces GUARDED_BY(mu_) = 0, set_largest = 0;
};

// Starts a fresh host with fresh fakes for each test, so records and manifest changes do not carry
// over from one test to the next.
class DirectoryHost : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = std::make_shared<FakeModel>();
    // The two null entries are the importer and the exporter, which DirectoryServices replaces
    // with their base classes. The model is kept in a member as well, so tests can reach its
    // fields.
    DirectoryImplementations impls{
        std::make_shared<FakeReader>(rec_), std::make_shared<FakeWriter>(rec_), model_, nullptr, nullptr,
        std::make_shared<FakeAccess>(rec_)};
    impls.reader_routes.emplace_back("/extra/doc", [](builder::HttpRequest&, builder::HttpResponse& resp) {
      resp.headers.Set("Content-Type", "text/plain");
      resp.body = "extra";
    });
    types_ = std::make_shared<DirectoryServices>(impls);
    // The access service is served although it is not named, because it comes with "reader".
    const std::vector<std::string> names = {"reader", "writer", "model", "importer", "exporter"};
    config::API api;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The chosen ports
    // are read back from the service below.
    api.GRPC.ListenAddress = "127.0.0.1:0";
    api.Gateway.ListenAddress = "127.0.0.1:0";
    api.Gateway.HTTP = true;
    rpc::Middlewares mws = {std::make_shared<rpc::ErrorMiddleware>()};
    // The registration functions are built before the service and handed to it; creating the
    // service is what puts them to use.
    builder::GRPCOptions grpc{rpc::AsGRPCOptions(mws), types_->GetGRPCRegistrations(names)};
    builder::GatewayOptions gw{types_->GetGatewayRegistration("0", names), builder::CodedErrorHandler()};
    auto svc = factory_.CreateService(api, std::move(grpc), &gw, {});
    ASSERT_THAT(svc, IsOk());
    grpc_port_ = (*svc)->Server->port();
    http_port_ = (*svc)->Gateway->Server->port();
    manager_ = std::make_unique<builder::ServiceManager>(logger::Logger());
    manager_->Servers["dir"] = std::move(*svc);
    ASSERT_THAT(manager_->StartServers(Context::Background()), IsOk());
    // Waits up to 30 seconds for the service to report that it has started, so that no test sends
    // a request too early.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    ASSERT_TRUE(manager_->Servers["dir"]->Started->Wait(ctx));
    cancel();
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, and then the manager may not
    // exist yet.
    if (manager_) manager_->StopServers();
  }

  testutil::HttpResult Http(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::vector<std::string>& headers = {}) {
    return testutil::Http(method, "http://127.0.0.1:" + std::to_string(http_port_) + path, body, headers);
  }
  // Opens a plaintext channel for tests that call gRPC directly and so bypass the gateway.
  std::shared_ptr<grpc::Channel> Channel() {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port_), grpc::InsecureChannelCredentials());
  }

  // The fakes hold a reference to this recorder. Being declared first, it is destroyed last, after
  // the manager and the services that use it.
  Recorder rec_;
  std::shared_ptr<FakeModel> model_;
  std::shared_ptr<DirectoryServices> types_;
  builder::ServiceFactory factory_;
  std::unique_ptr<builder::ServiceManager> manager_;
  int grpc_port_ = 0;
  int http_port_ = 0;
};

// Each REST route reaches its method with the JSON mapping of its rule: path variables, query
// parameters (the path-bound ones skipped, dotted paths into nested records) and bodies.
TEST_F(DirectoryHost, RoutesReachTheirMethods) {
  // grpc_method is the key under which the fake records the call, and want_request is the exact
  // text expected there.
  struct Case {
    std::string method, path, body, grpc_method, want_request;
  } cases[] = {
      {"GET", "/api/v3/directory/object/user/alice?object_type=group&with_relations=true", "", "GetObject",
       R"({"object_type":"user","object_id":"alice","with_relations":true})"},
      {"GET", "/api/v3/directory/object/user/a%20b?fields.mask=x", "", "GetObject",
       R"({"object_type":"user","object_id":"a b"})"},
      {"GET", "/api/v3/directory/objects?object_type=user&page.size=5&page.token=t", "", "GetObjects",
       R"({"object_type":"user","page":{"size":5,"token":"t"}})"},
      {"GET",
       "/api/v3/directory/"
       "relations?subject_type=user&subject_id=bob&with_empty_subject_relation=true",
       "", "GetRelations", R"({"subject_type":"user","subject_id":"bob","with_empty_subject_relation":true})"},
      {"POST", "/brevane.directory.reader.v3.Reader/GetObjectMany",
       R"({"param":[{"object_type":"user","object_id":"1"}]})", "GetObjectMany",
       R"({"param":[{"object_type":"user","object_id":"1"}]})"},
      {"POST", "/api/v3/directory/check", R"({"object_type":"doc","relation":"viewer"})", "Check",
       R"({"object_type":"doc","relation":"viewer"})"},
      {"POST", "/api/v3/directory/check", "", "Check", "{}"},
      {"GET", "/api/v3/directory/graph/doc/viewer/user?object_id=1&explain=true", "", "GetGraph",
       R"({"object_type":"doc","object_id":"1","relation":"viewer","subject_type":"user","explain":true})"},
      {"POST", "/api/v3/directory/object", R"({"object":{"type":"user","id":"alice","display_name":"Alice"}})",
       "SetObject", R"({"object":{"type":"user","id":"alice","display_name":"Alice"}})"},
      {"DELETE", "/api/v3/directory/object/user/alice?with_relations=true&object_id=x", R"({"object_type":"zz"})",
       "DeleteObject", R"({"object_type":"user","object_id":"alice","with_relations":true})"},
      {"DELETE",
       "/api/v3/directory/"
       "relation?object_type=doc&object_id=1&relation=viewer&subject_type=user&subject_id=bob",
       "", "DeleteRelation",
       R"({"object_type":"doc","object_id":"1","relation":"viewer","subject_type":"user","subject_id":"bob"})"},
  };
  // In the first case the path's "user" wins over object_type=group in the query. In the object
  // deletion, neither object_id=x nor the body's "zz" shows up in the record. The order of the two
  // Check cases matters: the one with the empty body comes last and leaves "{}" behind for the
  // next step.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Http(c.method, c.path, c.body, {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(rec_.Get(c.grpc_method), c.want_request);
  }
  // A second value after the body is refused before any method sees the request.
  auto trailing = Http("POST", "/api/v3/directory/check", R"({"object_type":"doc","relation":"owner"} {"ignored":1})",
                       {"Content-Type: application/json"});
  EXPECT_EQ(trailing.status, 400) << trailing.body;
  EXPECT_THAT(trailing.body, HasSubstr("after top-level value"));
  // Still the record from the loop's last Check case. Had the refused request got through, the
  // relation "owner" would stand here.
  EXPECT_EQ(rec_.Get("Check"), "{}");
  // Keys that are not field names of the request (a record's fields at the top level, camel-case
  // names) set nothing: the host's marshalers skip unknown keys.
  ASSERT_EQ(Http("POST", "/api/v3/directory/object", R"({"type":"user","id":"alice"})").status, 200);
  // The loop had left a complete object under this key, so "{}" shows that the call did arrive,
  // with nothing set.
  EXPECT_EQ(rec_.Get("SetObject"), "{}");
  ASSERT_EQ(Http("POST", "/api/v3/directory/check", R"({"objectType":"doc"})").status, 200);
  EXPECT_EQ(rec_.Get("Check"), "{}");
  // Responses use the field names as declared; the Empty result of a deletion is written.
  auto del = Http("DELETE", "/api/v3/directory/object/user/alice");
  // Gateway answers are printed with a space after the colon, unlike the compact text that the
  // recorder keeps.
  EXPECT_THAT(del.body, HasSubstr("\"result\": {}"));
  auto check = Http("POST", "/api/v3/directory/check", R"({"relation":"viewer"})");
  EXPECT_THAT(check.body, HasSubstr("\"check\": true"));
  auto objects = Http("GET", "/api/v3/directory/objects");
  EXPECT_THAT(objects.body, HasSubstr("\"next_token\": \"next\""));
}

// The AuthZEN access service sits beside the reader: its POST routes take the whole request as body
// and answer the members as declared (an empty search page included); the reader's extra routes are
// served on the same gateway.
TEST_F(DirectoryHost, AccessRoutesBesideTheReader) {
  auto eval = Http("POST", "/access/v1/evaluation",
                   R"({"subject":{"type":"user","id":"u1","properties":{"a":1}},"action":{"name":"can_read"},)"
                   R"("resource":{"type":"doc","id":"d1"},"context":{"time":"now"},"unknown":true})");
  EXPECT_EQ(eval.status, 200) << eval.body;
  EXPECT_THAT(eval.body, HasSubstr("\"decision\": true"));
  // The member "unknown" is dropped without an error, while the free-form properties and context
  // arrive intact.
  EXPECT_EQ(rec_.Get("Evaluation"),
            R"({"subject":{"type":"user","id":"u1","properties":{"a":1}},"action":{"name":"can_read"},)"
            R"("resource":{"type":"doc","id":"d1"},"context":{"time":"now"}})");
  auto denied = Http("POST", "/access/v1/evaluation", R"({"action":{"name":"can_write"}})");
  // False is the field's default value, and the answer still has to write it out.
  EXPECT_THAT(denied.body, HasSubstr("\"decision\": false"));

  auto search = Http("POST", "/access/v1/search/subject",
                     R"({"subject":{"type":"user"},"action":{"name":"can_read"},"resource":{"type":"doc","id":"d1"},)"
                     R"("page":{"limit":10,"token":""}})");
  EXPECT_EQ(search.status, 200) << search.body;
  // The fake set no token, yet the empty one is written. The count, also not set, must be absent,
  // as the next check shows.
  EXPECT_THAT(search.body, HasSubstr("\"next_token\": \"\""));
  EXPECT_THAT(search.body, ::testing::Not(HasSubstr("count")));
  EXPECT_THAT(search.body, HasSubstr("\"id\": \"beth\""));
  // The empty token sent by the client is kept in the request and not treated as missing. It
  // prints before the limit although the body had them the other way round.
  EXPECT_THAT(rec_.Get("SubjectSearch"), HasSubstr(R"("page":{"token":"","limit":10})"));

  // Methods without an implementation answer UNIMPLEMENTED over both transports.
  EXPECT_EQ(Http("POST", "/access/v1/evaluations", "{}").status, 501);
  auto stub = authzen_pb::Access::NewStub(Channel());
  grpc::ClientContext cctx;
  authzen::ActionSearchResponse resp;
  // The same outcome that the gateway reports as 501, seen here without the gateway in between.
  EXPECT_EQ(stub->ActionSearch(&cctx, {}, &resp).error_code(), grpc::StatusCode::UNIMPLEMENTED);

  auto extra = Http("GET", "/extra/doc");
  EXPECT_EQ(extra.status, 200);
  EXPECT_EQ(extra.body, "extra");
}

TEST_F(DirectoryHost, BadRequestsAreClientErrors) {
  // Here text is a part that the answer must contain. A page size of 0 is refused when it is
  // given, while a request with no page at all is accepted, as the route test shows with a plain
  // listing of objects.
  struct Case {
    std::string method, path, body;
    int status;
    std::string text;
  } cases[] = {
      // A page size outside 1..100 is a coded invalid argument.
      {"GET", "/api/v3/directory/objects?page.size=0", "", 400, "E20015 invalid argument: pagination size must be"},
      {"GET", "/api/v3/directory/relations?page.size=101", "", 400, "pagination size must be"},
      {"GET", "/api/v3/directory/relations?page.size=abc", "", 400, "invalid value"},
      {"GET", "/api/v3/directory/objects?object_type=a&object_type=b", "", 400, "object_type"},
      // Validation failures answer their row's statuses.
      {"GET", "/api/v3/directory/relations?object_id=1", "", 400, "E20120 : \\\"object_type\\\": no type specified"},
      {"POST", "/api/v3/directory/check", "{", 400, ""},
      {"GET", "/api/v3/directory/object/user", "", 404, ""},
      {"GET", "/brevane.directory.reader.v3.Reader/GetObjectMany", "", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Http(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty text is contained in any body, so those cases check the status alone. The 404 case
    // lacks the id segment of the object path, and the 405 case uses GET on a path registered for
    // POST.
    EXPECT_THAT(r.body, HasSubstr(c.text));
  }
  // Properties nested far beyond the decoders' depth limit: a client error, and no crash.
  std::string deep = R"({"object":{"type":"user","id":"a","properties":{"x":)" + std::string(5000, '[') +
                     std::string(5000, ']') + "}}}";
  // The 5000 nested arrays sit inside the free-form properties, so the limit is met while the body
  // is decoded.
  EXPECT_EQ(Http("POST", "/api/v3/directory/object", deep).status, 400);
  // This test makes no valid SetObject call, so a record could only come from the request just
  // refused.
  EXPECT_EQ(rec_.Get("SetObject"), "<none>");
}

TEST_F(DirectoryHost, UnimplementedMethodsAnswerTheirStatus) {
  // The importer and exporter have no implementation in this fixture, nor does GetRelation.
  auto r = Http("GET", "/api/v3/directory/relation?object_type=doc");
  // The route exists and reaches the service, so the answer is 501 and not 404.
  EXPECT_EQ(r.status, 501);
  EXPECT_THAT(r.body, HasSubstr("E20054 not implemented: method GetRelation not implemented"));
  auto stub = reader::Reader::NewStub(Channel());
  grpc::ClientContext cctx;
  reader::CheckPermissionResponse resp;
  // CheckPermission is called over gRPC directly, to see the status code before any mapping to
  // HTTP.
  grpc::Status st = stub->CheckPermission(&cctx, {}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(DirectoryHost, UndecodableRequestReachesNoImplementation) {
  auto ch = Channel();
  grpc::ClientContext cctx;
  // The byte 0x0c is a protocol-buffer tag: 12 = 1 * 8 + 4, that is field 1 with wire type 4, the
  // end of a group that was never opened. No valid message can start with it.
  grpc::Slice s(std::string("\x0c"));
  grpc::ByteBuffer in(&s, 1), out;
  // Calls with raw byte buffers, because the generated stub would serialise a proper message and
  // could not send this byte.
  grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      ch.get(),
      grpc::internal::RpcMethod("/brevane.directory.reader.v3.Reader/Check", grpc::internal::RpcMethod::NORMAL_RPC),
      &cctx, in, &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_THAT(st.error_message(), HasSubstr("grpc: failed to unmarshal the received message: proto: CheckRequest: "
                                            "wiretype end group for non-group"));
  // The decoding error must be raised before the implementation runs; otherwise an empty or
  // partial request would be recorded.
  EXPECT_EQ(rec_.Get("Check"), "<none>");
}

TEST_F(DirectoryHost, ManifestGetAndHead) {
  // GET with no content choice: the YAML text and both headers.
  auto get = Http("GET", "/api/v3/directory/manifest");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "model:\n  version: 3\n");
  EXPECT_EQ(get.headers["content-type"], "application/yaml");
  EXPECT_EQ(get.headers["etag"], "1234");
  EXPECT_EQ(get.headers["brevane-updated-at"], "Tue, 14 Nov 2023 22:13:20 GMT");

  // The content choice reaches the service although the header is not among the allowed headers.
  auto model_only = Http("GET", "/api/v3/directory/manifest", "", {"Brevane-Manifest-Request: model-only"});
  EXPECT_EQ(model_only.status, 200);
  EXPECT_EQ(model_only.headers["content-type"], "application/json");
  // The model is written as bare JSON, without the message that wrapped it in the stream.
  EXPECT_EQ(model_only.body, R"({"version":3})");
  // With the text and the model, the text alone is written.
  auto with_model = Http("GET", "/api/v3/directory/manifest", "", {"Brevane-Manifest-Request: with-model"});
  EXPECT_EQ(with_model.body, "model:\n  version: 3\n");

  // HEAD asks for the metadata alone, whatever the request says; 304 only for a matching tag.
  auto head = Http("HEAD", "/api/v3/directory/manifest", "", {"Brevane-Manifest-Request: with-model"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["etag"], "1234");
  {
    // The block releases the lock before the next request, because GetManifest takes the same lock
    // and would otherwise wait forever.
    ostrel::MutexLock lock(model_->mu_);
    // The request header asked for with-model, so this value shows that HEAD replaced the choice
    // and did not just discard the body.
    EXPECT_EQ(model_->seen_choice, "metadata-only");
  }
  // The stored tag is 1234 without quotes. Quotes and the weak prefix W/ are ignored in the
  // comparison, one match in a list is enough, and * matches any tag. The value "12345" makes sure
  // that a shared beginning does not count as a match.
  struct Case {
    std::string if_none_match;
    int status;
  } cases[] = {{"1234", 304}, {"\"1234\"", 304}, {"W/\"1234\"", 304}, {"\"99\", \"1234\"", 304},
               {"*", 304},    {"99", 200},       {"\"12345\"", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.if_none_match);
    auto r = Http("HEAD", "/api/v3/directory/manifest", "", {"If-None-Match: " + c.if_none_match});
    EXPECT_EQ(r.status, c.status);
    // The tag is sent with a 304 as well as with a 200.
    EXPECT_EQ(r.headers["etag"], "1234");
  }
  // A GET whose text follows answers the text, also with a matching tag.
  auto cond = Http("GET", "/api/v3/directory/manifest", "", {"If-None-Match: 1234"});
  EXPECT_EQ(cond.status, 200);
  EXPECT_EQ(cond.body, "model:\n  version: 3\n");

  // Metadata without a tag sets no header and never answers 304.
  {
    // Scoped like the block above: the request that follows needs this lock on the server's side.
    ostrel::MutexLock lock(model_->mu_);
    model_->etag.clear();
  }
  auto untagged = Http("HEAD", "/api/v3/directory/manifest", "", {"If-None-Match: *"});
  EXPECT_EQ(untagged.status, 200);
  // Counts the header instead of comparing its value, since a lookup could not tell a missing
  // header from an empty one.
  EXPECT_EQ(untagged.headers.count("etag"), 0u);
}

TEST_F(DirectoryHost, ManifestStreamFailingPartWayIsAnError) {
  {
    ostrel::MutexLock lock(model_->mu_);
    // A letter that no error id (hexadecimal) can hold, so its absence shows no piece was sent.
    model_->text = std::string(200000, 'z');
    // With 200000 bytes the first piece holds 65536, so most of the text is still unsent when the
    // store fails.
    model_->fail_after_first_piece = true;
  }
  auto r = Http("GET", "/api/v3/directory/manifest");
  // An HTTP status cannot be changed once it has been sent, so a 500 here requires the gateway to
  // hold back the first piece until the outcome is known.
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("store read failed"));
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("zzzz")));
}

TEST_F(DirectoryHost, ManifestPostInPiecesAndDelete) {
  std::string text;
  // Numbered lines make every part of the text different, so a lost, repeated or swapped piece
  // would show in the comparison.
  for (int i = 0; text.size() < 150000; ++i) text += "line " + std::to_string(i) + "\n";
  auto post = Http("POST", "/api/v3/directory/manifest", text, {"Content-Type: application/yaml"});
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "");
  {
    ostrel::MutexLock lock(model_->mu_);
    EXPECT_EQ(model_->text, text);
    // At least 150000 bytes in pieces of at most 65536 need three or more, since two hold only
    // 131072.
    EXPECT_GE(model_->set_pieces, 3u);
    EXPECT_LE(model_->set_largest, 65536u);
  }
  auto get = Http("GET", "/api/v3/directory/manifest");
  EXPECT_EQ(get.body, text);

  auto del = Http("DELETE", "/api/v3/directory/manifest");
  EXPECT_EQ(del.status, 200);
  EXPECT_THAT(del.body, HasSubstr("\"result\": {}"));
  // Held to the end of the test, which is possible because no further request follows. It is
  // released before TearDown stops the servers.
  ostrel::MutexLock lock(model_->mu_);
  EXPECT_EQ(model_->text, "");
}

// A page of another origin (the web console) reads every manifest answer: success or error, the
// CORS headers stay.
TEST_F(DirectoryHost, ManifestAnswersKeepTheCorsHeaders) {
  // The Origin header is what makes these cross-origin requests; the same list is sent with each
  // of them.
  const std::vector<std::string> origin = {"Origin: http://localhost:3000", "Content-Type: application/yaml"};
  auto post = Http("POST", "/api/v3/directory/manifest", "model:\n  version: 3\n", origin);
  EXPECT_EQ(post.status, 200);
  // The answer names the requesting origin itself and not a wildcard.
  EXPECT_EQ(post.headers["access-control-allow-origin"], "http://localhost:3000");
  auto get = Http("GET", "/api/v3/directory/manifest", "", origin);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.headers["access-control-allow-origin"], "http://localhost:3000");
  EXPECT_EQ(get.headers["etag"], "1234");
  {
    // Sets up the same failure part way through the stream as the test above, this time for a
    // cross-origin request.
    ostrel::MutexLock lock(model_->mu_);
    // A letter that no error id (hexadecimal) can hold, so its absence shows no piece was sent.
    model_->text = std::string(200000, 'z');
    model_->fail_after_first_piece = true;
  }
  auto failed = Http("GET", "/api/v3/directory/manifest", "", origin);
  EXPECT_EQ(failed.status, 500);
  // Without this header a browser would hide the error from the page, which could then not tell
  // what went wrong.
  EXPECT_EQ(failed.headers["access-control-allow-origin"], "http://localhost:3000");
}

}  // namespace
}  // namespace ostrel::app
