// The host's costs: a unary call through the full interceptor chain against the same handler on a
// bare grpc++ server, the same call through the HTTP/JSON gateway, and gateway throughput with many
// keep-alive connections.
#include <memory>
#include <thread>

#include <sys/resource.h>

#include "internal/grpc/request_id.h"
#include "internal/grpc/server.h"
#include "ostreld/app/app.h"
#include "ostreld/service/builder/gateway.h"
#include "ostreld/service/builder/http.h"
#include "ostreld/service/builder/metrics.h"

// After the project headers: the benchmark library and abseil (under grpc++) define lock-annotation
// macros of the same names only when they are not defined yet.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <grpcpp/grpcpp.h>

#include "ostrel/testing/v1/echo.grpc.pb.h"

namespace {

namespace tv1 = ::ostrel::testing::v1;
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

}  // namespace

BENCHMARK(BM_HandlerInProcess)->ArgNames({"chain"})->Arg(0)->Arg(1);
BENCHMARK(BM_UnaryBareServer)->UseRealTime();
BENCHMARK(BM_UnaryHostServer)->ArgNames({"members"})->DenseRange(0, 3)->UseRealTime();
BENCHMARK(BM_UnaryFullChain)->UseRealTime();
BENCHMARK(BM_GatewayUnary)->UseRealTime();
BENCHMARK(BM_GatewayThroughput)->Threads(64)->UseRealTime();

// libcurl's global set-up, before any benchmark thread starts.
[[maybe_unused]] const bool kCurl = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
