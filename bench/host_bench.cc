// The host's costs: a unary call through the full interceptor chain against the same handler on a
// bare grpc++ server, the same call through the HTTP/JSON gateway, and gateway throughput with many
// keep-alive connections.
#include <memory>
#include <thread>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>

#include "bench/host_http_client.h"
#include "bench/directory_world.h"
#include "internal/eds/directory.h"
#include "internal/grpc/request_id.h"
#include "internal/grpc/server.h"
#include "ostreld/app/app.h"
#include "ostreld/app/directory_services.h"
#include "ostreld/service/builder/gateway.h"
#include "ostreld/service/builder/http.h"
#include "ostreld/service/builder/metrics.h"
#include "ostreld/service/builder/service.h"

// After the project headers: the benchmark library and abseil (under grpc++) define lock-annotation
// macros of the same names only when they are not defined yet.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <grpcpp/grpcpp.h>

#include <google/protobuf/util/json_util.h>

#include "brevane/directory/reader/v3/reader.grpc.pb.h"
#include "ostrel/testing/v1/echo.grpc.pb.h"

namespace {

namespace tv1 = ::ostrel::testing::v1;
namespace reader = ::brevane::directory::reader::v3;
using namespace ostrel;  // NOLINT: benchmark file

Status Say(const tv1::SayRequest& req, tv1::SayReply* resp) {
  resp->set_user_id(req.user_id());
  resp->set_echoed_text(req.message_text());
  resp->set_char_count(static_cast<int64_t>(req.message_text().size()));
  return OkStatus();
}

class BareEcho final : public tv1::Echo::Service {
  grpc::Status Say(grpc::ServerContext*, const tv1::SayRequest* req, tv1::SayReply* resp) override {
    (void)::Say(*req, resp);
    return grpc::Status::OK;
  }
};

// A production logger at the info level whose records go nowhere: the chain pays for the per-call
// logger and the level checks as it does in a server.
class DiscardWriter final : public logger::Writer {
 public:
  Status Write(std::string_view) override { return OkStatus(); }
};

logger::Logger ServerLogger() {
  static const logger::Logger* log = [] {
    logger::Config c;
    c.Prod = true;
    c.LogLevelParsed = logger::Level::kInfo;
    auto w = std::make_shared<DiscardWriter>();
    return new logger::Logger(logger::NewLogger(w, w, c));
  }();
  return *log;
}

// CPU time of the whole process (client, server and gateway threads) per call: under a loaded
// machine a steadier figure than the wall-clock latency.
class ProcessCPU {
 public:
  ProcessCPU() : start_(Now()) {}
  void Report(benchmark::State& state) const {
    state.counters["process_cpu_us"] = benchmark::Counter((Now() - start_) * 1e6, benchmark::Counter::kAvgIterations);
  }

 private:
  static double Now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
  }
  double start_;
};

tv1::SayRequest Request() {
  tv1::SayRequest r;
  r.set_user_id("u7");
  r.set_message_text("hello, world");
  return r;
}

// The host's server: API keys, request id, tracing, error conversion and gRPC metrics.
struct Host {
  Host() {
    config::Config cfg;
    cfg.Auth.APIKeys = {{"bench-key", ""}};
    cfg.Auth.Options.Default = {true, false};
    rpc::ServerConfig sc;
    sc.listen_address = "127.0.0.1:0";
    sc.options = app::GetMiddlewaresForService(Context::Background(), cfg, ServerLogger());
    for (auto& o : builder::GRPCMetricsOptions(builder::ProcessRegistry())) sc.options.push_back(o);
    rpc::ServiceDef svc("ostrel.testing.v1.Echo");
    rpc::AddUnaryMethod<tv1::SayRequest, tv1::SayReply>(
        svc, "Say", [](const Context&, const tv1::SayRequest& req, tv1::SayReply* resp) { return Say(req, resp); });
    sc.services.push_back(std::move(svc));
    server = std::move(*rpc::Server::New(std::move(sc)));
    server->Start();
    router = builder::NewGatewayRouter({}, server->InProcessChannel());
    (void)router->RegisterService("ostrel.testing.v1.Echo");
    builder::HttpServerConfig hc;
    hc.address = "127.0.0.1:0";
    hc.handler = router->AsHandler();
    http = std::move(*builder::HttpServer::New(hc));
    serve = std::thread([this] { (void)http->Serve(); });
    url = "http://127.0.0.1:" + std::to_string(http->port()) + "/api/v1/users/u7:say";
  }
  ~Host() {
    http->Close();
    serve.join();
    server->Shutdown(std::chrono::seconds(1));
  }
  std::unique_ptr<rpc::Server> server;
  std::unique_ptr<builder::GatewayRouter> router;
  std::unique_ptr<builder::HttpServer> http;
  std::thread serve;
  std::string url;
};

Host& SharedHost() {
  static Host* h = new Host();
  return *h;
}

// Unary calls over loopback to the server on `port`, all with the same request and API key (which the
// bare server ignores), counting the process CPU per call.
void CallLoop(benchmark::State& state, int port) {
  auto stub =
      tv1::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  const auto req = Request();
  ProcessCPU cpu;
  for (auto _ : state) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "basic bench-key");
    tv1::SayReply rep;
    if (!stub->Say(&ctx, req, &rep).ok()) state.SkipWithError("call failed");
  }
  cpu.Report(state);
  state.SetItemsProcessed(state.iterations());
}

void BM_UnaryBareServer(benchmark::State& state) {
  BareEcho svc;
  grpc::ServerBuilder b;
  // The same server settings as the host's servers, so that only the chain differs.
  b.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS,
                        static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&svc);
  auto server = b.BuildAndStart();
  CallLoop(state, port);
  server->Shutdown();
}

// The host's own server (dispatch through ServiceDefs, serialized messages, call contexts) with
// members of the chain switched on one by one: 0 none, 1 request id, 2 the whole chain without
// metrics, 3 the whole chain with metrics (the host's servers). Like the bare server, each run has a
// server of its own, and these run before the shared host below exists, whose idle threads would
// otherwise weigh on one side only.
void BM_UnaryHostServer(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  config::Config cfg;
  cfg.Auth.APIKeys = {{"bench-key", ""}};
  cfg.Auth.Options.Default = {true, false};
  rpc::ServerConfig sc;
  sc.listen_address = "127.0.0.1:0";
  if (members == 1) sc.options = rpc::AsGRPCOptions({std::make_shared<rpc::RequestIDMiddleware>()});
  if (members >= 2) sc.options = app::GetMiddlewaresForService(Context::Background(), cfg, ServerLogger());
  if (members >= 3) {
    for (auto& o : builder::GRPCMetricsOptions(builder::ProcessRegistry())) sc.options.push_back(o);
  }
  rpc::ServiceDef svc("ostrel.testing.v1.Echo");
  rpc::AddUnaryMethod<tv1::SayRequest, tv1::SayReply>(
      svc, "Say", [](const Context&, const tv1::SayRequest& req, tv1::SayReply* resp) { return Say(req, resp); });
  sc.services.push_back(std::move(svc));
  auto server = std::move(*rpc::Server::New(std::move(sc)));
  server->Start();
  CallLoop(state, server->port());
  server->Shutdown(std::chrono::seconds(1));
}

// The full chain on the shared host: the direct side of the gateway comparison.
void BM_UnaryFullChain(benchmark::State& state) {
  Host& h = SharedHost();
  CallLoop(state, h.server->port());
}

// The chain alone, without the network: API key, request id, tracing, error conversion and metrics
// around a handler that decodes the request and encodes the response, against the handler alone.
class FakeCall final : public rpc::ServerCall {
 public:
  explicit FakeCall(std::shared_ptr<const rpc::CallInfo> info) : info_(std::move(info)) {}
  const rpc::CallInfo& Info() const override { return *info_; }
  Status SetHeader(std::string_view, std::string_view) override { return OkStatus(); }
  void SetTrailer(std::string_view, std::string_view) override {}

 private:
  std::shared_ptr<const rpc::CallInfo> info_;
};

void BM_HandlerInProcess(benchmark::State& state) {
  const bool chain = state.range(0) == 1;
  config::Config cfg;
  cfg.Auth.APIKeys = {{"bench-key", ""}};
  cfg.Auth.Options.Default = {true, false};
  rpc::ServerOptions opts = app::GetMiddlewaresForService(Context::Background(), cfg, ServerLogger());
  for (auto& o : builder::GRPCMetricsOptions(builder::ProcessRegistry())) opts.push_back(o);
  std::vector<const rpc::Interceptor*> unary;
  if (chain) {
    for (const auto& o : opts) {
      if (o.kind != rpc::ServerOption::Kind::kUnaryChain) continue;
      for (const auto& i : o.chain) unary.push_back(&i);
    }
  }
  auto info = std::make_shared<rpc::CallInfo>();
  info->full_method = "/ostrel.testing.v1.Echo/Say";
  info->metadata.emplace("authorization", "basic bench-key");
  const std::string request = Request().SerializeAsString();
  for (auto _ : state) {
    FakeCall call(info);
    Context ctx = rpc::WithCallInfo(Context::Background(), info);
    std::string response;
    Status st = rpc::RunChain(unary, ctx, call, [&](const Context&) -> Status {
      tv1::SayRequest req;
      if (!req.ParseFromString(request)) return Unexpected(Error("bad request"));
      tv1::SayReply rep;
      OSTREL_RETURN_IF_ERROR(Say(req, &rep));
      response = rep.SerializeAsString();
      return OkStatus();
    });
    if (!st.has_value()) state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(response);
  }
  state.SetItemsProcessed(state.iterations());
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Curl {
  Curl(const std::string& url) : h(curl_easy_init()) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, kBody);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // No signal handlers installed around every request: the client's own cost stays out of the figures.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    headers = curl_slist_append(nullptr, "Authorization: basic bench-key");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  }
  ~Curl() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  bool Post() {
    long code = 0;
    return curl_easy_perform(h) == CURLE_OK && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
           code == 200;
  }
  static constexpr const char* kBody = R"({"message_text":"hello, world"})";
  CURL* h;
  curl_slist* headers = nullptr;
};

// The same call as JSON through the gateway, which forwards it to the host's server (the full chain,
// the key check included) over its in-process channel.
void BM_GatewayUnary(benchmark::State& state) {
  Host& h = SharedHost();
  Curl c(h.url);
  ProcessCPU cpu;
  for (auto _ : state) {
    if (!c.Post()) state.SkipWithError("request failed");
  }
  cpu.Report(state);
  state.SetItemsProcessed(state.iterations());
}

// One keep-alive connection per benchmark thread.
void BM_GatewayThroughput(benchmark::State& state) {
  Host& h = SharedHost();
  Curl c(h.url);
  for (auto _ : state) {
    if (!c.Post()) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// --- The directory's check on the host's stack ------------------------------------------------------
//
// The local directory's reader on a gRPC server with the host's interceptor chain and metrics and on
// its gateway, beside the references of the same stack: an empty method of the same gRPC server and a
// fixed answer on the same gateway. Calls go one at a time over loopback.
//
// The store: 20 groups of 5 users, 100 documents each viewable by one group (through group#member)
// and one direct viewer; the check asks for can_view, which walks viewer -> group -> member.

constexpr const char* kCheckManifest = R"(model:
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

// A granted check's answer as the gateway writes it.
constexpr const char* kCheckAnswer = "{\n  \"check\": true,\n  \"trace\": [],\n  \"context\": {}\n}";

struct DirectoryHost {
  std::filesystem::path dir;
  std::shared_ptr<eds::directory::Directory> d;
  std::unique_ptr<builder::Service> svc;
  std::thread serve;
  std::shared_ptr<grpc::Channel> channel;
  int http_port = 0;

  DirectoryHost() {
    dir = std::filesystem::temp_directory_path() / ("host-bench-" + std::to_string(::getpid()));
    d = bench::NewDirectory(dir, kCheckManifest);
    auto set = [&](auto&&... fields) { bench::SetRelation(*d, fields...); };
    for (int g = 0; g < 20; ++g) {
      for (int u = 0; u < 5; ++u) set("group", "g" + std::to_string(g), "member", "user", UserOf(g, u), "");
    }
    for (int i = 0; i < 100; ++i) {
      set("doc", "d" + std::to_string(i), "viewer", "group", "g" + std::to_string(i % 20), "member");
      set("doc", "d" + std::to_string(i), "viewer", "user", UserOf((i * 7) % 20, i % 5), "");
    }
    config::Config cfg;
    rpc::ServerOptions opts = app::GetMiddlewaresForService(Context::Background(), cfg, ServerLogger());
    for (auto& o : builder::GRPCMetricsOptions(builder::ProcessRegistry())) opts.push_back(o);
    app::DirectoryImplementations impls;
    impls.reader = d->Reader3();
    auto types = std::make_shared<app::DirectoryServices>(impls);
    builder::GRPCRegistrations reader = types->GetGRPCRegistrations({"reader"});
    builder::GRPCRegistrations regs = [reader](std::vector<rpc::ServiceDef>& server) {
      reader(server);
      rpc::ServiceDef empty("ostrel.testing.v1.Echo");
      rpc::AddUnaryMethod<tv1::SayRequest, tv1::SayReply>(
          empty, "Say", [](const Context&, const tv1::SayRequest&, tv1::SayReply*) -> Status { return OkStatus(); });
      server.push_back(std::move(empty));
    };
    builder::HandlerRegistrations routes = types->GetGatewayRegistration("0", {"reader"});
    builder::GatewayOptions gw{
        [routes](const Context& ctx, builder::GatewayRouter& router, const std::string& ep) -> Status {
          OSTREL_RETURN_IF_ERROR(routes(ctx, router, ep));
          return router.Handle("POST", "/api/v3/bench/fixed", [](builder::HttpRequest&, builder::HttpResponse& resp) {
            resp.status = 200;
            resp.headers.Set("Content-Type", "application/json");
            resp.body = kCheckAnswer;
          });
        },
        builder::CodedErrorHandler(), ServerLogger()};
    config::API api;
    api.GRPC.ListenAddress = "127.0.0.1:0";
    api.Gateway.ListenAddress = "127.0.0.1:0";
    api.Gateway.ReadTimeout = std::chrono::seconds(5);
    api.Gateway.ReadHeaderTimeout = std::chrono::seconds(5);
    api.Gateway.WriteTimeout = std::chrono::seconds(30);
    api.Gateway.IdleTimeout = std::chrono::seconds(30);
    builder::ServiceFactory factory;
    auto made = factory.CreateService(api, {std::move(opts), regs}, &gw, {});
    if (!made) std::abort();
    svc = std::move(*made);
    svc->Server->Start();
    http_port = svc->Gateway->Server->port();
    serve = std::thread([this] { (void)svc->Gateway->Server->Serve(); });
    channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(svc->Server->port()), grpc::InsecureChannelCredentials());
  }
  static std::string UserOf(int group, int member) { return "u" + std::to_string(group * 5 + member); }
};

DirectoryHost& TheDirectory() {
  static DirectoryHost* h = new DirectoryHost();
  return *h;
}

// The check of call i: a member of the document's group, granted through viewer -> group#member.
reader::CheckRequest CheckOf(int64_t i) {
  const int doc = static_cast<int>(i % 100);
  reader::CheckRequest req;
  req.set_object_type("doc");
  req.set_object_id("d" + std::to_string(doc));
  req.set_relation("can_view");
  req.set_subject_type("user");
  req.set_subject_id(DirectoryHost::UserOf(doc % 20, 3));
  return req;
}

void ReportLatency(benchmark::State& state, std::vector<double>& lat) {
  std::sort(lat.begin(), lat.end());
  double sum = 0;
  for (double l : lat) sum += l;
  state.counters["median_us"] = lat.empty() ? 0 : lat[lat.size() / 2];
  state.counters["p90_us"] = lat.empty() ? 0 : lat[lat.size() * 9 / 10];
  state.counters["mean_us"] = lat.empty() ? 0 : sum / static_cast<double>(lat.size());
}

// transport: 0 gRPC, 1 REST; route: 0 the reference of the stack, 1 the directory's check.
void BM_DirectoryCheck(benchmark::State& state) {
  const bool rest = state.range(0) == 1;
  const bool check = state.range(1) == 1;
  DirectoryHost& h = TheDirectory();
  std::vector<double> lat;
  int64_t i = 0, granted = 0;
  ProcessCPU cpu;
  if (!rest) {
    auto reader_stub = reader::Reader::NewStub(h.channel);
    auto empty_stub = tv1::Echo::NewStub(h.channel);
    for (auto _ : state) {
      grpc::ClientContext ctx;
      const auto t0 = std::chrono::steady_clock::now();
      bool ok;
      if (check) {
        reader::CheckResponse resp;
        ok = reader_stub->Check(&ctx, CheckOf(i), &resp).ok();
        granted += resp.check();
      } else {
        tv1::SayReply resp;
        ok = empty_stub->Say(&ctx, tv1::SayRequest(), &resp).ok();
        ++granted;
      }
      lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (!ok) state.SkipWithError("call failed");
      ++i;
    }
  } else {
    bench::Client client(h.http_port);
    std::vector<std::string> requests;
    for (int64_t k = 0; k < 100; ++k) {
      std::string json;
      (void)google::protobuf::util::MessageToJsonString(CheckOf(k), &json);
      requests.push_back(bench::Post(check ? "/api/v3/directory/check" : "/api/v3/bench/fixed", json));
    }
    int status = 0;
    std::string body;
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = client.Call(requests[static_cast<size_t>(i % 100)], &status, &body);
      lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (!ok || status != 200) state.SkipWithError(("call failed: " + body).c_str());
      granted += body.find("\"check\": true") != std::string::npos;
      ++i;
    }
  }
  if (granted != i) state.SkipWithError("a check was not granted");
  cpu.Report(state);
  ReportLatency(state, lat);
}

}  // namespace

BENCHMARK(BM_DirectoryCheck)->ArgNames({"transport", "route"})->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime();

BENCHMARK(BM_HandlerInProcess)->ArgNames({"chain"})->Arg(0)->Arg(1);
BENCHMARK(BM_UnaryBareServer)->UseRealTime();
BENCHMARK(BM_UnaryHostServer)->ArgNames({"members"})->DenseRange(0, 3)->UseRealTime();
BENCHMARK(BM_UnaryFullChain)->UseRealTime();
BENCHMARK(BM_GatewayUnary)->UseRealTime();
BENCHMARK(BM_GatewayThroughput)->Threads(64)->UseRealTime();

// libcurl's global set-up, before any benchmark thread starts.
[[maybe_unused]] const bool kCurl = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
