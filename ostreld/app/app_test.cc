// The host in-process: a configuration file, a test service type standing in for the directory, real
// gRPC and HTTP clients against the servers it starts on loopback ports.
#include "ostreld/app/app.h"
#include "ostreld/app/handlers/handlers.h"
#include "ostreld/app/run.h"

#include <filesystem>
#include <fstream>
#include <future>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "errors/errors.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/certs/certs.h"
#include "internal/core/testing.h"
#include "internal/grpc/request_id.h"
#include "internal/grpc/testutil.h"
#include "ostrel/testing/v1/echo.grpc.pb.h"
#include "logger/testutil.h"
#include "ostreld/testutil/http_client.h"

namespace ostrel::app {
namespace {

namespace tv1 = ::ostrel::testing::v1;
using ::testing::HasSubstr;
using testutil::Http;

// Status 9 is gRPC's FAILED_PRECONDITION and 412 its HTTP counterpart, so one error lets the tests
// compare what a direct gRPC caller and a gateway caller get for the same failure.
const errors::CodedError& ErrTestPrecondition() {
  // Made once on the first call and never deleted, so the returned reference stays valid even for
  // a server thread that still uses it while the process exits.
  static const auto* e = new errors::CodedError(errors::NewBrevaneError("E99902", 9, 412, "precondition failed"));
  return *e;
}

// Serves "model" and "reader" with the echo service.
class TestDirectory final : public builder::ServiceTypes {
 public:
  // The counter belongs to the fixture, which must outlive this object: Close writes through the
  // pointer.
  explicit TestDirectory(int* closed) : closed_(closed) {}
  // A configured name that no service type lists here ends start-up: "writer" is missing, which
  // ServiceSetErrors relies on for "unknown service type writer".
  std::vector<std::string> AvailableServices() const override { return {"model", "reader"}; }
  void Close() override { ++*closed_; }
  builder::GRPCRegistrations GetGRPCRegistrations(const std::vector<std::string>&) override {
    // The requested names are ignored and one Echo definition is added however many of them share
    // the address. The lambda captures nothing, so it does not depend on this object's lifetime.
    return [](std::vector<rpc::ServiceDef>& server) {
      rpc::ServiceDef svc("ostrel.testing.v1.Echo");
      rpc::AddUnaryMethod<tv1::SayRequest, tv1::SayReply>(
          svc, "Say", [](const Context& ctx, const tv1::SayRequest& req, tv1::SayReply* resp) -> Status {
            resp->set_echoed_text(req.message_text());
            // Echoes the id found in the call's context, so that a client can tell that the
            // interceptor chain put one there before the handler ran.
            resp->set_request_id(std::string(rpc::RequestIDFrom(ctx)));
            return OkStatus();
          });
      rpc::AddUnaryMethod<tv1::FailRequest, tv1::SayReply>(
          svc, "Fail", [](const Context&, const tv1::FailRequest& req, tv1::SayReply*) -> Status {
            // The request's message is appended to the error's own text: "etag mismatch" arrives
            // as "E99902 precondition failed: etag mismatch". The Str pair ends up in the metadata
            // of the error-info detail.
            return Unexpected(ErrTestPrecondition().Msg(req.message()).Str("object_id", "o1"));
          });
      server.push_back(std::move(svc));
    };
  }
  builder::HandlerRegistrations GetGatewayRegistration(const std::string&, const std::vector<std::string>&) override {
    return [](const Context&, builder::GatewayRouter& router, const std::string&) {
      return router.RegisterService("ostrel.testing.v1.Echo");
    };
  }

 private:
  int* closed_;
};

// Hosts one application per test. A test may register more service types, then calls Boot with a
// whole configuration and talks to the ports the servers really got. The registry of service types
// is process-wide, so SetUp installs a directory factory bound to this fixture's counters, and
// TearDown stops the servers before it removes the authorizer's factory and the files.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    // Tests within one process follow each other and reuse the path, which TearDown empties.
    dir_ = std::filesystem::temp_directory_path() / ("ostreld-app-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    RegisterServiceType("edge",
                        [this](const Context&, config::Config&,
                               const logger::Logger&) -> Result<std::shared_ptr<builder::ServiceTypes>> {
                          // Counted apart from closed_, so that a test can tell a directory that
                          // was never built from one that was built and not closed.
                          ++built_;
                          return std::shared_ptr<builder::ServiceTypes>(std::make_shared<TestDirectory>(&closed_));
                        });
  }
  void TearDown() override {
    // There is no manager when Boot failed on the configuration itself. A test that has already
    // stopped its servers stops them a second time here.
    if (app_.Manager) app_.Manager->StopServers();
    // An empty factory removes the registration. The one in
    // NeedsAcrossAddressesAndCleanUpsOfEveryType captures its fixture and must not be called once
    // that fixture is gone.
    RegisterServiceType("authorizer", nullptr);
    std::filesystem::remove_all(dir_);
  }
  // Returns the first failure of reading the configuration, ConfigServices or Start, so a test
  // matches the message without knowing which step gave it.
  Status Boot(const std::string& yaml, const logger::Logger& log = logger::Logger()) {
    const std::string path = (dir_ / "config.yaml").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before NewConfig reads it.
    std::ofstream(path) << yaml;
    auto cfg = config::NewConfig(path, logger::Logger(), nullptr, nullptr);
    if (!cfg) return Unexpected(cfg.error());
    // Moved into the fixture before its address is taken below: the application keeps a pointer to
    // the record, not a copy.
    cfg_ = std::move(*cfg);
    app_.Context_ = Context::Background();
    app_.Logger = log;
    app_.Configuration = &cfg_;
    app_.Manager = std::make_unique<builder::ServiceManager>(log);
    OSTREL_RETURN_IF_ERROR(app_.ConfigServices());
    return app_.Start();
  }
  builder::Service& Address() { return *app_.Manager->Servers.begin()->second; }
  std::string GatewayBase() { return "http://127.0.0.1:" + std::to_string(Address().Gateway->Server->port()); }

  std::filesystem::path dir_;
  int built_ = 0;   // directories the factory built
  int closed_ = 0;  // directories closed
  config::Config cfg_;
  // Declared last and so destroyed first, while cfg_, which it points to, and closed_, which its
  // service types write to, still exist.
  Ostrel app_;
};

// The three services give the same address text and therefore share one server. The model has no
// gateway of its own and relies on the one that the reader and the console name for that address.
// The remote directory's address equals the reader's, which keeps the local directory enabled. The
// auth section must stay last: tests append lines to it or replace everything from "auth:" on.
constexpr const char* kConfig = R"(
version: 2
directory:
  db_path: /nonexistent/test.db
remote_directory:
  address: "127.0.0.1:0"
api:
  health:
    listen_address: "127.0.0.1:0"
  metrics:
    listen_address: "127.0.0.1:0"
  services:
    reader:
      grpc:
        listen_address: "127.0.0.1:0"
      gateway:
        listen_address: "127.0.0.1:0"
    model:
      grpc:
        listen_address: "127.0.0.1:0"
    console:
      grpc:
        listen_address: "127.0.0.1:0"
      gateway:
        listen_address: "127.0.0.1:0"
auth:
  keys: [K1-secret]
)";

// The calls made here are counted by the metrics checks near the end, so a call added to this test
// can change the numbers expected there.
TEST_F(AppTest, ApiKeysRequestIdsAndCodedErrors) {
  ASSERT_THAT(Boot(kConfig), IsOk());
  auto ch =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(Address().Server->port()), grpc::InsecureChannelCredentials());
  auto stub = tv1::Echo::NewStub(ch);

  {  // No key: rejected before the chain, with the coded error's own status.
    grpc::ClientContext ctx;
    tv1::SayReply rep;
    grpc::Status st = stub->Say(&ctx, tv1::SayRequest(), &rep);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), "authentication failed");
    google::rpc::Status details;
    // The status details carry a serialized google.rpc.Status, whose first entry is an ErrorInfo:
    // the error's code is its domain, and further fields, such as the HTTP status, are metadata.
    ASSERT_TRUE(details.ParseFromString(st.error_details()));
    google::rpc::ErrorInfo info;
    ASSERT_TRUE(details.details(0).UnpackTo(&info));
    EXPECT_EQ(info.domain(), "E30007");
    EXPECT_EQ(info.metadata().at("brevane-http-statuscode"), "401");
  }
  {  // Reflection needs no key (the default override), and lists the address's services.
    auto names = rpc::testutil::ListServices(ch);
    ASSERT_THAT(names, IsOk());
    EXPECT_THAT(*names, ::testing::Contains("ostrel.testing.v1.Echo"));
  }
  {  // With the key: answered, with a request id.
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "basic K1-secret");
    tv1::SayRequest req;
    req.set_message_text("hi");
    tv1::SayReply rep;
    ASSERT_TRUE(stub->Say(&ctx, req, &rep).ok());
    EXPECT_TRUE(rpc::IsValidUUID(rep.request_id()));
    // The id also travels as initial metadata, so a caller can read it without any field for it in
    // the reply.
    auto md = ctx.GetServerInitialMetadata();
    ASSERT_EQ(md.count("brevane-request-id"), 1u);
  }
  {  // A coded error: its code, the full text and the error-info detail.
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "basic K1-secret");
    tv1::FailRequest req;
    req.set_message("etag mismatch");
    tv1::SayReply rep;
    grpc::Status st = stub->Fail(&ctx, req, &rep);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(), "E99902 precondition failed: etag mismatch");
    google::rpc::Status details;
    ASSERT_TRUE(details.ParseFromString(st.error_details()));
    google::rpc::ErrorInfo info;
    ASSERT_TRUE(details.details(0).UnpackTo(&info));
    EXPECT_EQ(info.domain(), "E99902");
    EXPECT_EQ(info.metadata().at("object_id"), "o1");
    EXPECT_TRUE(rpc::IsValidUUID(info.reason()));
  }

  // The same through the gateway.
  const std::string base = GatewayBase();
  // The gateway renders the same rejection as JSON: code 16 is gRPC's UNAUTHENTICATED, and the
  // HTTP status 401 is the one the error carries in its metadata.
  auto denied = Http("POST", base + "/api/v1/users/u:say", "{}");
  EXPECT_EQ(denied.status, 401);
  EXPECT_THAT(denied.body, HasSubstr("\"code\": 16"));
  EXPECT_THAT(denied.body, HasSubstr("\"domain\": \"E30007\""));
  auto ok = Http("POST", base + "/api/v1/users/u:say", R"({"message_text":"x"})", {"Authorization: basic K1-secret"});
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Metadata of the gRPC answer reaches HTTP clients as headers with the prefix "grpc-metadata-".
  EXPECT_TRUE(rpc::IsValidUUID(ok.headers["grpc-metadata-brevane-request-id"]));
  auto failed = Http("POST", base + "/api/v1/fail", R"({"message":"m"})", {"Authorization: basic K1-secret"});
  EXPECT_EQ(failed.status, 412) << failed.body;
  EXPECT_THAT(failed.body, HasSubstr("\"message\": \"E99902 precondition failed: m\""));

  // Console routes on the shared gateway.
  auto root = Http("GET", base + "/");
  EXPECT_EQ(root.status, 303);
  EXPECT_EQ(root.headers["location"], "/ui/directory/model");
  // Sent without a key and still answered, so that a client can learn that keys are wanted before
  // it has one.
  auto console = Http("GET", base + "/api/v2/config");
  EXPECT_EQ(console.status, 200);
  EXPECT_THAT(console.body, HasSubstr(R"("authenticationType":"apiKey")"));
  // The console's index page when this build embeds the console, else 404.
  auto page = Http("GET", base + "/ui/directory/model");
  if (handlers::EmbeddedConsole().empty()) {
    EXPECT_EQ(page.status, 404);
  } else {
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("/assets/"));
    EXPECT_EQ(Http("GET", base + "/assets/no-such-file.js").status, 404);
  }
  // A browser sends its preflight without credentials, so this must be answered without a key,
  // although a POST to the same path needs one.
  auto preflight = Http("OPTIONS", base + "/api/v1/fail", "",
                        {"Origin: http://localhost:3000", "Access-Control-Request-Method: POST"});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.headers["access-control-allow-origin"], "http://localhost:3000");

  // Health statuses and metrics.
  auto hch = grpc::CreateChannel("127.0.0.1:" + std::to_string(app_.Manager->HealthPort()),
                                 grpc::InsecureChannelCredentials());
  auto health = grpc::health::v1::Health::NewStub(hch);
  // Folds both outcomes into one number: a positive value is the serving status (1 serving, 2 not
  // serving), a negative one the gRPC error code, so an unlisted name gives -5 for NOT_FOUND.
  auto status = [&](const std::string& name) {
    grpc::ClientContext ctx;
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(name);
    grpc::health::v1::HealthCheckResponse resp;
    grpc::Status st = health->Check(&ctx, req, &resp);
    return st.ok() ? static_cast<int>(resp.status()) : -static_cast<int>(st.error_code());
  };
  EXPECT_EQ(status("reader"), 1);
  EXPECT_EQ(status("console"), 1);
  // "sync" is listed only where the directory-sync plug-in declares it.
  EXPECT_EQ(status("sync"), -static_cast<int>(grpc::StatusCode::NOT_FOUND));
  // The name is not declared yet, so setting it must not list it. Once it is declared below, with
  // the server already running, it appears at once with its initial status, and the same call then
  // changes it.
  SetServiceStatus(logger::Logger(), "sync", builder::ServingStatus::kServing);
  EXPECT_FALSE(app_.Manager->Health()->GetServingStatus("sync").has_value());
  DeclareServiceStatus(logger::Logger(), "sync", builder::ServingStatus::kNotServing);
  EXPECT_EQ(status("sync"), 2);
  SetServiceStatus(logger::Logger(), "sync", builder::ServingStatus::kServing);
  EXPECT_EQ(app_.Manager->Health()->GetServingStatus("sync"), builder::ServingStatus::kServing);
  SetServiceStatus(logger::Logger(), "never-configured", builder::ServingStatus::kServing);
  EXPECT_FALSE(app_.Manager->Health()->GetServingStatus("never-configured").has_value());

  auto metrics = Http("GET", "http://127.0.0.1:" + std::to_string(app_.Manager->MetricsPort()) + "/metrics");
  // Two successful Say calls: the direct one with the key, and the one through the gateway, which
  // reaches the same gRPC server. The calls without a key do not count as OK.
  EXPECT_THAT(
      metrics.body,
      HasSubstr(
          R"(grpc_server_handled_total{grpc_type="unary",grpc_service="ostrel.testing.v1.Echo",grpc_method="Say",grpc_code="OK"} 2)"));
  // One POST to this path got as far as the handler and failed with 412. The preflight went to the
  // same path, but under another method.
  EXPECT_THAT(
      metrics.body,
      HasSubstr(
          R"(http_request_duration_seconds_count{service="",handler="/api/v1/fail",method="POST",code="412"} 1)"));
  // The one reflection stream above: one request read, one answer written.
  for (const char* family : {"grpc_server_msg_received_total", "grpc_server_msg_sent_total"}) {
    EXPECT_THAT(
        metrics.body,
        HasSubstr(
            std::string(family) +
            R"({grpc_type="bidi_stream",grpc_service="grpc.reflection.v1alpha.ServerReflection",grpc_method="ServerReflectionInfo"} 1)"));
  }

  // The directory serves two names on this address and is still closed once. After the stop,
  // status 0 means that the client got no HTTP answer.
  app_.Manager->StopServers();
  EXPECT_EQ(closed_, 1);
  EXPECT_EQ(Http("GET", base + "/").status, 0);
}

// A file that gives its own overrides gets no default one: reflection then needs a key like any
// other call.
TEST_F(AppTest, ReflectionNeedsAKeyWhenTheFileGivesOtherOverrides) {
  std::string yaml = kConfig;
  // The two-space indent continues the auth section that ends kConfig, so the key stays configured
  // beside the override.
  yaml +=
      "  options:\n    overrides:\n      - paths: [/ostrel.testing.v1.echo/fail]\n        override: {enable_anonymous: "
      "true}\n";
  ASSERT_THAT(Boot(yaml), IsOk());
  auto ch =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(Address().Server->port()), grpc::InsecureChannelCredentials());
  EXPECT_THAT(rpc::testutil::ListServices(ch), HasMessage("reflection: authentication failed"));
}

// An override that enables neither keys nor anonymous access closes its paths, also where no key is
// configured at all; other paths stay open.
TEST_F(AppTest, OverrideClosingAPathRejectsEvenWithoutKeys) {
  std::string yaml = kConfig;
  // Cuts the key away with the rest of the section. The override names the gRPC method and the
  // gateway's path separately; the method is written in lower case and still applies to Echo/Fail.
  yaml.replace(yaml.find("auth:"), std::string::npos,
               "auth:\n  options:\n    overrides:\n      - paths: [/ostrel.testing.v1.echo/fail, /api/v1/fail]\n"
               "        override: {enable_api_key: false, enable_anonymous: false}\n");
  ASSERT_THAT(Boot(yaml), IsOk());
  // With a key configured, the rejections below could come from the missing key instead of the
  // override.
  ASSERT_TRUE(cfg_.Auth.APIKeys.empty());
  auto stub = tv1::Echo::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(Address().Server->port()), grpc::InsecureChannelCredentials()));
  {
    grpc::ClientContext ctx;
    tv1::SayReply rep;
    EXPECT_TRUE(stub->Say(&ctx, tv1::SayRequest(), &rep).ok());
  }
  {
    grpc::ClientContext ctx;
    tv1::SayReply rep;
    grpc::Status st = stub->Fail(&ctx, tv1::FailRequest(), &rep);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    google::rpc::Status details;
    ASSERT_TRUE(details.ParseFromString(st.error_details()));
    google::rpc::ErrorInfo info;
    ASSERT_TRUE(details.details(0).UnpackTo(&info));
    EXPECT_EQ(info.domain(), "E30007");
  }
  EXPECT_EQ(Http("POST", GatewayBase() + "/api/v1/fail", "{}").status, 401);
  EXPECT_EQ(Http("POST", GatewayBase() + "/api/v1/users/u:say", "{}").status, 200);
}

// Request bodies and credentials never reach the log, even at the trace level: neither for accepted,
// rejected nor failing calls, over gRPC or through the gateway.
TEST_F(AppTest, RecordsCarryNoBodiesOrCredentials) {
  auto w = std::make_shared<logger::CaptureWriter>();
  logger::Config lc;
  lc.Prod = true;
  lc.LogLevelParsed = logger::Level::kTrace;
  ASSERT_THAT(Boot(kConfig, logger::NewLogger(w, w, lc)), IsOk());
  auto stub = tv1::Echo::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(Address().Server->port()), grpc::InsecureChannelCredentials()));
  // An accepted key, a wrong one and another scheme, so that both the accepting and the rejecting
  // paths write their records. The results do not matter here, only the log.
  for (const char* key : {"basic K1-secret", "basic wrong-secret", "bearer token-secret"}) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", key);
    tv1::SayRequest req;
    req.set_message_text("body-secret");
    tv1::SayReply rep;
    (void)stub->Say(&ctx, req, &rep);
  }
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "basic K1-secret");
    tv1::FailRequest req;
    req.set_message("etag mismatch");
    // The secret goes into a field that the handler does not use. The message field becomes part
    // of the error's text, which is expected in the log.
    req.set_plain("body-secret");
    tv1::SayReply rep;
    EXPECT_FALSE(stub->Fail(&ctx, req, &rep).ok());
  }
  EXPECT_EQ(Http("POST", GatewayBase() + "/api/v1/fail", R"({"message":"m","plain":"body-secret"})",
                 {"Authorization: basic K1-secret"})
                .status,
            412);
  EXPECT_EQ(Http("POST", GatewayBase() + "/api/v1/users/u:say", R"({"message_text":"body-secret"})",
                 {"Authorization: basic wrong-secret"})
                .status,
            401);
  // The two positive checks come before the search for secrets, since an empty log would pass that
  // search without proving anything.
  std::string all;
  for (const auto& line : w->lines()) all += line + "\n";
  EXPECT_THAT(all, HasSubstr("grpc call start"));  // the trace records were written
  EXPECT_THAT(all, HasSubstr("etag mismatch"));    // and the failures themselves
  for (const char* secret : {"body-secret", "K1-secret", "wrong-secret", "token-secret"}) {
    EXPECT_THAT(all, ::testing::Not(HasSubstr(secret))) << secret;
  }
}

TEST_F(AppTest, ServiceSetErrors) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  // Ends inside "services:", so each case continues with entries indented by four spaces.
  const std::string head =
      "version: 2\ndirectory:\n  db_path: /x\nremote_directory:\n  address: \"127.0.0.1:0\"\napi:\n  services:\n";
  const Case cases[] = {
      {head + "    console:\n      gateway: {listen_address: \"127.0.0.1:0\"}\n    reader:\n      grpc: "
              "{listen_address: \"127.0.0.1:0\"}\n",
       "console needs the model service to be configured"},
      {head + "    writer: {}\n", "unknown service type writer"},
      {head + "    model:\n      grpc: {listen_address: \"127.0.0.1:0\"}\n",
       "invalid gateway address \"\" in service \"model\": address : missing port in address"},
      // Addresses that need each other would wait for each other for ever.
      {head + "    reader:\n      needs: [model]\n      grpc: {listen_address: \"127.0.0.1:0\"}\n"
              "      gateway: {listen_address: \"127.0.0.1:0\"}\n"
              "    model:\n      needs: [reader]\n      grpc: {listen_address: \"127.0.0.2:0\"}\n"
              "      gateway: {listen_address: \"127.0.0.2:0\"}\n",
       "failed to start engine server: cyclic service dependencies: 127.0.0.1:0 -> 127.0.0.2:0 -> 127.0.0.1:0"},
      // Without db_path there is no local directory to serve its names.
      {"version: 2\napi:\n  services:\n    reader:\n      grpc: {listen_address: \"127.0.0.1:0\"}\n",
       "unknown service type reader"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Drops the manager and the service types of the case before, and with them the pointer to
    // cfg_, before Boot replaces that record.
    app_ = Ostrel();
    EXPECT_THAT(Boot(c.yaml), HasMessage(c.want));
  }
}

// Serves "authorizer"; counts its Close.
class TestAuthorizer final : public builder::ServiceTypes {
 public:
  explicit TestAuthorizer(int* closed) : closed_(closed) {}
  std::vector<std::string> AvailableServices() const override { return {"authorizer"}; }
  void Close() override { ++*closed_; }
  // No registrations at all: an address may host a type that adds nothing to its server or
  // gateway, and still starts.
  builder::GRPCRegistrations GetGRPCRegistrations(const std::vector<std::string>&) override { return nullptr; }
  builder::HandlerRegistrations GetGatewayRegistration(const std::string&, const std::vector<std::string>&) override {
    return nullptr;
  }

 private:
  int* closed_;
};

// Needs across addresses become the manager's dependencies (each awaited address once); needs on
// the same address and names that are not configured are ignored. An address that hosts two service
// types runs both clean-ups at shutdown.
TEST_F(AppTest, NeedsAcrossAddressesAndCleanUpsOfEveryType) {
  // Must come before Boot, which builds the service types. Both test types count in closed_, so
  // the total shows whether each was closed.
  RegisterServiceType(
      "authorizer",
      [this](const Context&, config::Config&, const logger::Logger&) -> Result<std::shared_ptr<builder::ServiceTypes>> {
        return std::shared_ptr<builder::ServiceTypes>(std::make_shared<TestAuthorizer>(&closed_));
      });
  const std::string yaml = R"(
version: 2
directory:
  db_path: /nonexistent/test.db
remote_directory:
  address: "127.0.0.1:0"
api:
  services:
    reader:
      needs: [model]
      grpc: {listen_address: "127.0.0.1:0"}
      gateway: {listen_address: "127.0.0.1:0"}
    model:
      grpc: {listen_address: "127.0.0.1:0"}
    authorizer:
      needs: [reader, model, nowhere]
      grpc: {listen_address: "127.0.0.2:0"}
      gateway: {listen_address: "127.0.0.2:0"}
)";
  ASSERT_THAT(Boot(yaml), IsOk());
  using Deps = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(app_.Manager->DependencyMap, (Deps{{"127.0.0.2:0", {"127.0.0.1:0"}}}));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  // The authorizer's address waits for the other one, so the test gives it up to 30 seconds to
  // come up before stopping everything.
  EXPECT_TRUE(app_.Manager->Servers.at("127.0.0.2:0")->Started->Wait(ctx));
  cancel();
  app_.Manager->StopServers();
  EXPECT_EQ(closed_, 2);
}

TEST_F(AppTest, AuthorizerSetUpFailures) {
  RegisterServiceType(
      "authorizer",
      [](const Context&, config::Config&, const logger::Logger&) -> Result<std::shared_ptr<builder::ServiceTypes>> {
        return Unexpected(Error("no policy runtime"));
      });
  const std::string yaml =
      "version: 2\napi:\n  services:\n    authorizer:\n      grpc:\n        listen_address: \"127.0.0.1:0\"\n";
  EXPECT_THAT(Boot(yaml), HasMessage("failed to create authorizer server: no policy runtime"));
  app_ = Ostrel();
  // Continues the grpc section with a certificate and key that do not exist. The factory
  // registered above would still fail, yet the key-pair error is the one returned, which shows
  // that the files are loaded before the factory is called.
  const std::string with_certs =
      yaml + "        certs: {tls_cert_path: /nonexistent/c.pem, tls_key_path: /nonexistent/k.pem}\n";
  EXPECT_THAT(Boot(with_certs),
              HasMessage(::testing::StartsWith("failed to calculate tls config: failed to load server key-pair")));
}

TEST_F(AppTest, DirectoryElsewhereDisablesTheLocalOne) {
  const std::string yaml = std::string(kConfig).replace(std::string(kConfig).find("address: \"127.0.0.1:0\""), 22,
                                                        "address: \"127.0.0.9:9292\"");
  // With the directory services removed, "console" alone remains on the address.
  auto w = std::make_shared<logger::CaptureWriter>();
  logger::Config lc;
  lc.Prod = true;
  ASSERT_THAT(Boot(yaml, logger::NewLogger(w, w, lc)), IsOk());
  // One warning that says why, with both addresses.
  int warnings = 0;
  for (const auto& line : w->lines()) {
    if (line.find("disabling local directory services") == std::string::npos) continue;
    ++warnings;
    EXPECT_THAT(line, HasSubstr(R"("level":"warn")"));
    EXPECT_THAT(line, HasSubstr(R"("reader":"127.0.0.1:0","remote_directory":"127.0.0.9:9292")"));
    EXPECT_THAT(line, HasSubstr("the reader's gRPC address differs from remote_directory.address"));
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(app_.Services.count("edge"), 0u);
  // The services are removed from the configuration record itself, not just left unhosted.
  EXPECT_EQ(cfg_.APIConfig.Services.count("reader"), 0u);
  app_.Manager->StopServers();
  EXPECT_EQ(built_, 0);  // never built, so nothing to close
  EXPECT_EQ(closed_, 0);
}

}  // namespace
}  // namespace ostrel::app

namespace ostrel::app {
namespace {

// The directory connection's settings are logged without the credentials they carry.
TEST(Resolver, LogsSettingsWithoutCredentials) {
  auto w = std::make_shared<logger::CaptureWriter>();
  logger::Config lc;
  lc.Prod = true;
  lc.LogLevelParsed = logger::Level::kDebug;
  client::Config cfg;
  // A gRPC channel connects only when it is used, so the resolver can be made without a directory
  // answering at this address.
  cfg.Address = "127.0.0.1:1";
  cfg.APIKey = "dir-secret-key";
  // Both credentials contain "secret", so the single search at the end covers them. The header's
  // name may be logged, with its value blanked.
  cfg.Headers = {{"X-Tenant", "tenant-secret"}};
  auto r = Resolver::New(logger::NewLogger(w, w, lc), cfg);
  ASSERT_THAT(r, IsOk());
  std::string all;
  for (const auto& line : w->lines()) all += line + "\n";
  EXPECT_THAT(all, HasSubstr(R"("client":{"address":"127.0.0.1:1","token":"","api_key":"","client_cert_path":"",)"));
  EXPECT_THAT(all, HasSubstr(R"("headers":{"X-Tenant":""}},"time")"));
  EXPECT_THAT(all, HasSubstr(R"("message":"new directory resolver")"));
  EXPECT_THAT(all, ::testing::Not(HasSubstr("secret")));
  (*r)->Close();
}

// The runtime stops before the servers, and its stop may wait for evaluations that only the servers'
// stop ends: it is waited for until the shutdown's one deadline and no longer, and a stop that takes
// longer is handed back to be joined once the servers have stopped. Both stops share the deadline that
// the first of them fixes.
TEST(StopRuntimeBy, WaitsUntilTheStopDeadlineAndNoLonger) {
  struct Runtime final : RuntimeHost {
    std::shared_future<void> release;
    // Atomic because the stop sets it on its own thread while the test reads it, possibly before
    // that thread has ended.
    std::atomic<bool> stopped{false};
    Status StartRuntime(const Context&, const logger::Logger&, config::Config&,
                        std::shared_ptr<grpc::Channel>) override {
      return OkStatus();
    }
    void StopRuntime() override {
      release.wait();
      stopped = true;
    }
  };
  builder::ServiceManager manager(logger::Logger(), std::chrono::milliseconds(200));
  const auto deadline = manager.StopDeadline();
  // The first call fixes the deadline, 200 ms ahead; a later call returns the same moment instead
  // of starting a new period.
  EXPECT_EQ(manager.StopDeadline(), deadline);
  // The free round must come first, while the shared deadline still lies ahead, so that its stop
  // is waited for. The blocked round cannot finish before the deadline, however little of it is
  // left.
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "held by an evaluation" : "free");
    std::promise<void> release;
    Runtime rt;
    // Set before StopRuntimeBy starts the thread that waits on it.
    rt.release = release.get_future().share();
    if (!blocked) release.set_value();
    std::thread left = StopRuntimeBy(rt, deadline);
    EXPECT_EQ(left.joinable(), blocked);
    EXPECT_EQ(rt.stopped.load(), !blocked);
    manager.StopServers();  // ends what held the runtime's stop
    if (blocked) release.set_value();
    // The thread still uses rt, which ends with this round, and destroying a joinable std::thread
    // terminates the process. It can be joined only after the release above, or it would wait for
    // ever.
    if (left.joinable()) left.join();
    EXPECT_TRUE(rt.stopped.load());
  }
}

TEST(ConfigOverrides, AppliesTheRunOptions) {
  config::Config cfg;
  cfg.PEXO.LocalBundles.Paths = {"file"};
  cfg.PEXO.LocalBundles.Watch = true;
  cfg.DebugService.Enabled = true;
  RunOptions opts;
  opts.Bundles = {"a", "b", "c"};
  opts.Ignore = {".*"};
  // Bundles from the options are appended to the file's paths, giving file, a, b, c, while a
  // setting such as Debug is overwritten even where the file enabled it.
  ConfigOverrides(opts, cfg);
  EXPECT_EQ(cfg.Command.Mode, config::CommandMode::kRun);
  EXPECT_EQ(cfg.PEXO.LocalBundles.Paths, (std::vector<std::string>{"file", "a", "b", "c"}));
  EXPECT_EQ(cfg.PEXO.LocalBundles.Ignore, std::vector<std::string>{".*"});
  EXPECT_TRUE(cfg.PEXO.LocalBundles.Watch);  // the file's value stays without "watch"
  EXPECT_FALSE(cfg.DebugService.Enabled);    // only "debug" enables the profiling server
}

// The gateway reaches a TLS gRPC server that has a certificate and key but no CA path, and serves
// TLS itself.
TEST_F(AppTest, GatewayReachesTlsServerWithoutCA) {
  certs::Generator gen{logger::Logger()};
  gen.SetKeyBitsForTesting(2048);
  const std::string d = dir_.string();
  // The CA certificate is written too, but its path is never put into the configuration: the
  // gateway has to reach the gRPC server with only the certificate and key configured.
  ASSERT_THAT(gen.MakeDevCert({"ostrel-grpc", d + "/grpc.key", d + "/grpc.crt", d + "/grpc-ca.crt", "", {}}), IsOk());
  std::string yaml = std::string(kConfig);
  // Removes the API key, so the call below needs no credentials.
  yaml.replace(yaml.find("auth:"), std::string::npos, "");
  const std::string certs =
      "        certs:\n          tls_cert_path: " + d + "/grpc.crt\n          tls_key_path: " + d + "/grpc.key\n";
  // The matched line is 12 characters long, so the certificates are inserted directly below it as
  // the section's first keys. The inserted text does not contain the pattern, so searching on from
  // the next character finds each section once. The gateway loop does the same with a line of 15.
  for (size_t at = yaml.find("      grpc:\n"); at != std::string::npos; at = yaml.find("      grpc:\n", at + 1)) {
    yaml.insert(at + 12, certs);
  }
  for (size_t at = yaml.find("      gateway:\n"); at != std::string::npos; at = yaml.find("      gateway:\n", at + 1)) {
    yaml.insert(at + 15, certs);
  }
  ASSERT_THAT(Boot(yaml), IsOk());
  EXPECT_TRUE(Address().Server->tls());
  EXPECT_FALSE(Address().Config.Gateway.HTTP);
  const std::string base = "https://127.0.0.1:" + std::to_string(Address().Gateway->Server->port());
  auto r = Http("POST", base + "/api/v1/users/u:say", R"({"message_text":"over tls"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // The echoed text proves the whole way: HTTPS to the gateway, then TLS from the gateway to the
  // gRPC server and back.
  EXPECT_THAT(r.body, HasSubstr("over tls"));
}

}  // namespace
}  // namespace ostrel::app
