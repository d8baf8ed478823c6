// gRPC load against the host's servers and an empty handler on the same runtime, in one run: each
// server runs in a child process of its own (so its CPU time is its own), and a callback client keeps
// a fixed number of calls in flight over loopback for a bounded number of calls per round.
//
//   server:0  an empty generic handler on a callback server (the reference)
//   server:1  ostreld's health server, grpc.health.v1.Health/Check
//   server:2  an ostreld service server: Echo/Say through the whole interceptor chain and the metrics
//   server:3  an empty answer from a registered callback method
//   server:4  the floor: an empty handler on the runtime's async generic API, one completion queue
//             per thread (lean_grpc_server.h)
//
// Run with --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true so that the servers
// alternate. Counters: qps, p50_us (latency), server_cpu_us (CPU time of the server per call),
// server_switches (context switches of the server's threads per call: thread hand-offs),
// server_syscalls and server_futex (system calls per call, and the futex calls among them; -1 where
// the kernel does not let the benchmark count them), server_allocs (heap allocations per call).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/call_counters.h"
#include "bench/grpc_load_common.h"
#include "bench/lean_grpc_server.h"
#include "client/client.h"
#include "internal/grpc/server.h"
#include "ostreld/app/app.h"
#include "ostreld/service/builder/manager.h"
#include "ostreld/service/builder/metrics.h"

// After the project headers: the benchmark library and abseil (under grpc++) define lock-annotation
// macros of the same names only when they are not defined yet.
#include <benchmark/benchmark.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>

#include "grpc/health/v1/health.pb.h"
#include "ostrel/testing/v1/echo.pb.h"

namespace {

using namespace ostrel;  // NOLINT: benchmark file
namespace tv1 = ::ostrel::testing::v1;

// The reference: reads the request and answers an empty message at once.
class EmptyGeneric final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() {
        grpc::Slice empty("", 0);
        resp_ = grpc::ByteBuffer(&empty, 1);
        StartRead(&req_);
      }
      void OnReadDone(bool ok) override {
        if (!ok) {
          Finish(grpc::Status::OK);
          return;
        }
        StartWriteAndFinish(&resp_, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer req_, resp_;
    };
    return new Reactor();
  }
};

// A second reference: the same empty answer from a registered method (no generic dispatch), the
// least the runtime does for one call.
class EmptyMethod final : public grpc::Service {
 public:
  EmptyMethod() {
    AddMethod(new grpc::internal::RpcServiceMethod("/grpc.health.v1.Health/Check",
                                                   grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
    MarkMethodRawCallback(0, new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                                 [](grpc::CallbackServerContext* ctx, const grpc::ByteBuffer*, grpc::ByteBuffer* resp) {
                                   grpc::Slice empty("", 0);
                                   *resp = grpc::ByteBuffer(&empty, 1);
                                   auto* reactor = ctx->DefaultReactor();
                                   reactor->Finish(grpc::Status::OK);
                                   return reactor;
                                 }));
  }
};

class DiscardWriter final : public logger::Writer {
 public:
  Status Write(std::string_view) override { return OkStatus(); }
};

// A production logger at the info level whose records go nowhere.
logger::Logger ServerLogger() {
  logger::Config c;
  c.Prod = true;
  c.LogLevelParsed = logger::Level::kInfo;
  auto w = std::make_shared<DiscardWriter>();
  return logger::NewLogger(w, w, c);
}

// Runs one server kind in this (child) process until the parent goes away; writes its port to `out`.
[[noreturn]] void ServeChild(int kind, int out, int parent_gone) {
  // Every server kind runs as the host's servers do: without the lock library's order checks.
  client::IgnoreLockOrderChecks();
  int port = 0;
  std::unique_ptr<grpc::Server> bare;
  EmptyGeneric generic;
  std::unique_ptr<builder::ServiceManager> manager;
  std::unique_ptr<rpc::Server> host;
  EmptyMethod method;
  std::unique_ptr<bench::LeanGrpcServer> lean;
  if (kind == 4) {
    lean = std::make_unique<bench::LeanGrpcServer>();
    port = lean->port();
  } else if (kind == 0 || kind == 3) {
    grpc::ServerBuilder b;
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    if (kind == 0) {
      b.RegisterCallbackGenericService(&generic);
    } else {
      b.RegisterService(&method);
    }
    bare = b.BuildAndStart();
  } else if (kind == 1) {
    manager = std::make_unique<builder::ServiceManager>(ServerLogger());
    if (manager->SetupHealthServer("127.0.0.1:0", {})) port = manager->HealthPort();
  } else if (kind == 2) {
    config::Config cfg;
    cfg.Auth.APIKeys = {{"bench-key", ""}};
    cfg.Auth.Options.Default = {true, false};
    rpc::ServerConfig sc;
    sc.listen_address = "127.0.0.1:0";
    sc.options = app::GetMiddlewaresForService(Context::Background(), cfg, ServerLogger());
    for (auto& o : builder::GRPCMetricsOptions(builder::ProcessRegistry())) sc.options.push_back(o);
    rpc::ServiceDef svc("ostrel.testing.v1.Echo");
    rpc::AddUnaryMethod<tv1::SayRequest, tv1::SayReply>(
        svc, "Say", [](const Context&, const tv1::SayRequest& req, tv1::SayReply* resp) -> Status {
          resp->set_user_id(req.user_id());
          resp->set_echoed_text(req.message_text());
          resp->set_char_count(static_cast<int64_t>(req.message_text().size()));
          return OkStatus();
        });
    sc.services.push_back(std::move(svc));
    if (auto s = rpc::Server::New(std::move(sc))) {
      host = std::move(*s);
      host->Start();
      port = host->port();
    }
  }
  (void)!write(out, &port, sizeof port);
  close(out);
  char c;
  while (read(parent_gone, &c, 1) > 0) {
  }
  _exit(0);
}

using bench::Child;
using bench::Load;
using bench::ProcessCPU;
using bench::Serialized;

// The servers, started before this process makes any gRPC object of its own.
std::vector<Child>& Children() {
  static const bool counting = (bench::CountChildren(5), true);
  (void)counting;
  return bench::Children(5, &ServeChild);
}

constexpr int kCallsPerRound = 40000;

void BM_GrpcLoad(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int concurrency = static_cast<int>(state.range(1));
  const Child child = Children()[static_cast<size_t>(kind)];
  if (child.port == 0) {
    state.SkipWithError("server did not start");
    return;
  }
  // Four connections, as a client pool would open (distinct arguments keep them apart).
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (int i = 0; i < 4; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("ostrel.bench.channel", i);
    auto ch =
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(child.port), grpc::InsecureChannelCredentials(), args);
    ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
    stubs.push_back(std::make_unique<grpc::GenericStub>(ch));
  }
  std::string method;
  grpc::ByteBuffer request;
  if (kind == 2) {
    tv1::SayRequest r;
    r.set_user_id("u7");
    r.set_message_text("hello, world");
    method = "/ostrel.testing.v1.Echo/Say";
    request = Serialized(r);
  } else {
    method = kind == 0 || kind == 4 ? "/bench.Empty/Call" : "/grpc.health.v1.Health/Check";
    request = Serialized(grpc::health::v1::HealthCheckRequest());
  }
  {
    Load warm(stubs, method, request, kind == 2, concurrency, 2000);
    if (!warm.Run()) {
      state.SkipWithError("calls failed");
      return;
    }
  }
  double cpu = 0, switches = 0, syscalls = 0, futex = 0, allocs = 0, wall = 0, client = 0;
  std::vector<double> lat;
  for (auto _ : state) {
    Load load(stubs, method, request, kind == 2, concurrency, kCallsPerRound);
    const double cpu0 = ProcessCPU(child.pid);
    const bench::CallCounts counts0 = bench::ChildCounts(kind);
    const double client0 = ProcessCPU(getpid());
    const auto t0 = std::chrono::steady_clock::now();
    if (!load.Run()) state.SkipWithError("calls failed");
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += ProcessCPU(child.pid) - cpu0;
    const bench::CallCounts counts1 = bench::ChildCounts(kind);
    switches += counts1.switches - counts0.switches;
    syscalls += counts1.syscalls - counts0.syscalls;
    futex += counts1.futex - counts0.futex;
    allocs += counts1.allocs - counts0.allocs;
    client += ProcessCPU(getpid()) - client0;
    lat.insert(lat.end(), load.latencies().begin(), load.latencies().end());
  }
  const double calls = static_cast<double>(kCallsPerRound) * static_cast<double>(state.iterations());
  std::nth_element(lat.begin(), lat.begin() + static_cast<long>(lat.size() / 2), lat.end());
  state.counters["qps"] = calls / wall;
  state.counters["p50_us"] = lat.empty() ? 0 : lat[lat.size() / 2];
  state.counters["server_cpu_us"] = cpu * 1e6 / calls;
  state.counters["server_switches"] = switches / calls;
  state.counters["server_syscalls"] = syscalls / calls;
  state.counters["server_futex"] = futex / calls;
  state.counters["server_allocs"] = allocs / calls;
  state.counters["client_cpu_us"] = client * 1e6 / calls;
  state.SetItemsProcessed(static_cast<int64_t>(calls));
}

}  // namespace

BENCHMARK(BM_GrpcLoad)
    ->ArgNames({"server", "concurrency"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {16, 64}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
