// Is over gRPC on loopback against empty handlers of the same gRPC runtime, in one run: each server
// runs in a child process of its own (so its CPU time is its own), and a callback client keeps a
// fixed number of calls in flight for a bounded number of calls per round.
//
//   server:0  an empty generic handler on a callback server (the reference)
//   server:1  the authorizer's Is through the host's gRPC server, its interceptor chain and metrics,
//             with the configured evaluation bounds: a MANUAL identity, two decisions of a small
//             policy, the prepared-query cache warm
//   server:2  an empty method on the host's gRPC server with the same interceptor chain and metrics
//             (the host's own cost per call)
//   server:3  the floor: an empty handler on the runtime's async generic API, one completion queue
//             per thread (lean_grpc_server.h); server:0 costs about twice as much per call
//
// Run with --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true so that the servers
// alternate. Counters: qps, p50_us and p99_us (latency), server_cpu_us (CPU time of the server per
// call), and per call of the server: server_switches (context switches: thread hand-offs),
// server_syscalls and server_futex (system calls, and the futex calls among them; -1 where the
// kernel does not let the benchmark count them) and server_allocs (heap allocations).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brevane/authorizer/v2/authorizer_server.h"
#include "bench/call_counters.h"
#include "bench/grpc_load_common.h"
#include "bench/lean_grpc_server.h"
#include "internal/grpc/server.h"
#include "internal/runtime/runtime.h"
#include "internal/runtime/testutil.h"
#include "ostreld/app/app.h"
#include "ostreld/authorizer/service.h"
#include "ostreld/service/builder/metrics.h"

// After the project headers: the benchmark library and abseil (under grpc++) define lock-annotation
// macros of the same names only when they are not defined yet.
#include <benchmark/benchmark.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

namespace {

using namespace ostrel;  // NOLINT: benchmark file
namespace v2 = ::brevane::authorizer::v2;

constexpr const char* kPolicy = R"(package bench.docs

default allowed := false

allowed if input.resource.public == true

allowed if input.resource.owner == input.identity.identity

default can_write := false

can_write if input.resource.owner == input.identity.identity
)";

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
  int port = 0;
  std::unique_ptr<grpc::Server> bare;
  EmptyGeneric generic;
  std::unique_ptr<rpc::Server> host;
  std::unique_ptr<bench::LeanGrpcServer> lean;
  if (kind == 3) {
    lean = std::make_unique<bench::LeanGrpcServer>();
    port = lean->port();
  } else if (kind == 0) {
    grpc::ServerBuilder b;
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterCallbackGenericService(&generic);
    bare = b.BuildAndStart();
  } else {
    config::Config cfg;
    rpc::ServerConfig sc;
    sc.listen_address = "127.0.0.1:0";
    sc.options = app::GetMiddlewaresForService(Context::Background(), cfg, ServerLogger());
    for (auto& o : builder::GRPCMetricsOptions(builder::ProcessRegistry())) sc.options.push_back(o);
    if (kind == 1) {
      auto rt = runtime::Runtime::New(logger::WithContext(Context::Background(), ServerLogger()), cfg.PEXO);
      if (!rt || !(*rt)->Start(Context::Background()) ||
          !runtime::ReplacePoliciesForTesting(**rt, {{"bench/docs.lirra", kPolicy}})) {
        _exit(1);
      }
      auto resolvers = std::make_shared<authorizer::Resolvers>();
      resolvers->SetRuntime(std::shared_ptr<runtime::Runtime>(std::move(*rt)));
      auto svc = std::make_shared<authorizer::AuthorizerService>(ServerLogger(), resolvers, nullptr,
                                                                 authorizer::PreparedQueryCache::kDefaultMaxEntries,
                                                                 authorizer::EvalBounds::From(cfg.PEXO));
      sc.services.push_back(authorizer::RegisterAuthorizerServer(svc));
    } else {
      rpc::ServiceDef svc("bench.Empty");
      rpc::AddUnaryMethod<v2::InfoRequest, v2::InfoResponse>(
          svc, "Call", [](const Context&, const v2::InfoRequest&, v2::InfoResponse*) -> Status { return OkStatus(); });
      sc.services.push_back(std::move(svc));
    }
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
  static const bool counting = (bench::CountChildren(4), true);
  (void)counting;
  return bench::Children(4, &ServeChild);
}

// Calls per round; OSTREL_BENCH_CALLS sets another number (fewer, to count instructions under a
// simulator by the difference of two runs).
int CallsPerRound() {
  static const int n = [] {
    const char* v = std::getenv("OSTREL_BENCH_CALLS");
    const int parsed = v == nullptr ? 0 : std::atoi(v);
    return parsed > 0 ? parsed : 40000;
  }();
  return n;
}

v2::IsRequest IsCall() {
  v2::IsRequest r;
  r.mutable_identity_context()->set_type(brevane::authorizer::v2::api::IDENTITY_TYPE_MANUAL);
  r.mutable_identity_context()->set_identity("alice");
  r.mutable_policy_context()->set_path("bench.docs");
  r.mutable_policy_context()->add_decisions("allowed");
  r.mutable_policy_context()->add_decisions("can_write");
  auto& f = *r.mutable_resource_context()->mutable_fields();
  f["owner"].set_string_value("alice");
  f["public"].set_bool_value(false);
  return r;
}

void BM_Is(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int concurrency = static_cast<int>(state.range(1));
  const Child child = Children()[static_cast<size_t>(kind)];
  if (child.port == 0) {
    state.SkipWithError("server did not start");
    return;
  }
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (int i = 0; i < 4; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("ostrel.bench.channel", i);
    auto ch =
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(child.port), grpc::InsecureChannelCredentials(), args);
    ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
    stubs.push_back(std::make_unique<grpc::GenericStub>(ch));
  }
  const std::string method = kind == 1                ? "/brevane.authorizer.v2.Authorizer/Is"
                             : kind == 0 || kind == 3 ? "/bench.Empty/Any"
                                                      : "/bench.Empty/Call";
  const grpc::ByteBuffer request = Serialized(IsCall());
  {
    Load warm(stubs, method, request, false, concurrency, 2000);
    if (!warm.Run()) {
      state.SkipWithError("calls failed");
      return;
    }
  }
  double cpu = 0, switches = 0, syscalls = 0, futex = 0, allocs = 0, wall = 0;
  std::vector<double> lat;
  for (auto _ : state) {
    Load load(stubs, method, request, false, concurrency, CallsPerRound());
    const double cpu0 = ProcessCPU(child.pid);
    const bench::CallCounts counts0 = bench::ChildCounts(kind);
    const auto t0 = std::chrono::steady_clock::now();
    if (!load.Run()) state.SkipWithError("calls failed");
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += ProcessCPU(child.pid) - cpu0;
    const bench::CallCounts counts1 = bench::ChildCounts(kind);
    switches += counts1.switches - counts0.switches;
    syscalls += counts1.syscalls - counts0.syscalls;
    futex += counts1.futex - counts0.futex;
    allocs += counts1.allocs - counts0.allocs;
    lat.insert(lat.end(), load.latencies().begin(), load.latencies().end());
  }
  const double calls = static_cast<double>(CallsPerRound()) * static_cast<double>(state.iterations());
  std::sort(lat.begin(), lat.end());
  state.counters["qps"] = calls / wall;
  state.counters["p50_us"] = lat.empty() ? 0 : lat[lat.size() / 2];
  state.counters["p99_us"] = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
  state.counters["server_cpu_us"] = cpu * 1e6 / calls;
  state.counters["server_switches"] = switches / calls;
  state.counters["server_syscalls"] = syscalls / calls;
  state.counters["server_futex"] = futex / calls;
  state.counters["server_allocs"] = allocs / calls;
  state.SetItemsProcessed(static_cast<int64_t>(calls));
}

// The service's own cost of one Is call, in this process, without gRPC.
void BM_IsInProcess(benchmark::State& state) {
  config::Config cfg;
  auto rt = runtime::Runtime::New(logger::WithContext(Context::Background(), ServerLogger()), cfg.PEXO);
  if (!rt || !(*rt)->Start(Context::Background()) ||
      !runtime::ReplacePoliciesForTesting(**rt, {{"bench/docs.lirra", kPolicy}})) {
    state.SkipWithError("no runtime");
    return;
  }
  auto resolvers = std::make_shared<authorizer::Resolvers>();
  resolvers->SetRuntime(std::shared_ptr<runtime::Runtime>(std::move(*rt)));
  // The server's own evaluation bounds (deadline and value budget), as a configured server runs.
  authorizer::AuthorizerService svc(ServerLogger(), resolvers, nullptr,
                                    authorizer::PreparedQueryCache::kDefaultMaxEntries,
                                    authorizer::EvalBounds::From(cfg.PEXO));
  const v2::IsRequest req = IsCall();
  for (auto _ : state) {
    v2::IsResponse resp;
    if (!svc.Is(Context::Background(), req, &resp)) state.SkipWithError("Is failed");
    benchmark::DoNotOptimize(resp);
  }
}

}  // namespace

BENCHMARK(BM_IsInProcess)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

BENCHMARK(BM_Is)
    ->ArgNames({"server", "concurrency"})
    ->ArgsProduct({{0, 1, 2, 3}, {16, 64}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
