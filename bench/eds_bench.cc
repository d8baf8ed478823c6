// Checks of the local directory: evaluated in process (the Reader called directly) and over gRPC on
// loopback (the Reader registered on the host's gRPC server), beside an empty handler on the same
// server, which measures the framework's own round trip. The goal: the loopback check costs at most
// twice the in-process check plus that round trip.
//
// The store: 200 groups of 10 users, 1000 documents each viewable by one group (through
// group#member) and one direct viewer. The check asks for can_view, which walks viewer -> group ->
// member.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/directory_world.h"
#include "internal/eds/directory.h"
#include "internal/grpc/server.h"

// After the project headers: the benchmark library and abseil (under grpc++) define lock-annotation
// macros of the same names only when they are not defined yet.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "brevane/directory/reader/v3/reader.grpc.pb.h"
#include "ostrel/testing/v1/echo.grpc.pb.h"

namespace {

using namespace ostrel;  // NOLINT: benchmark file
namespace reader = brevane::directory::reader::v3;
namespace tv1 = ::ostrel::testing::v1;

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
      owner: user
    permissions:
      can_view: viewer | owner
)";

struct World {
  std::filesystem::path dir;
  std::shared_ptr<eds::directory::Directory> d;
  std::unique_ptr<rpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;

  World() {
    dir = std::filesystem::temp_directory_path() / ("eds-bench-" + std::to_string(::getpid()));
    d = bench::NewDirectory(dir, kManifest);
    auto set = [&](auto&&... fields) { bench::SetRelation(*d, fields...); };
    for (int g = 0; g < 200; ++g) {
      for (int u = 0; u < 10; ++u)
        set("group", "g" + std::to_string(g), "member", "user", "u" + std::to_string(g * 10 + u), "");
    }
    for (int i = 0; i < 1000; ++i) {
      set("doc", "d" + std::to_string(i), "viewer", "group", "g" + std::to_string(i % 200), "member");
      set("doc", "d" + std::to_string(i), "viewer", "user", "u" + std::to_string((i * 7) % 2000), "");
    }
    rpc::ServerConfig sc;
    sc.listen_address = "127.0.0.1:0";
    sc.services.push_back(directory::RegisterReaderServer(d->Reader3()));
    rpc::ServiceDef empty("ostrel.testing.v1.Echo");
    rpc::AddUnaryMethod<tv1::SayRequest, tv1::SayReply>(
        empty, "Say", [](const Context&, const tv1::SayRequest&, tv1::SayReply*) -> Status { return OkStatus(); });
    sc.services.push_back(std::move(empty));
    server = std::move(*rpc::Server::New(std::move(sc)));
    server->Start();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials());
  }
  ~World() {
    channel.reset();
    server->Shutdown(std::chrono::milliseconds(1000));
    d->Close();
    std::filesystem::remove_all(dir);
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

reader::CheckRequest Request(int64_t i) {
  const int doc = static_cast<int>(i % 1000);
  reader::CheckRequest req;
  req.set_object_type("doc");
  req.set_object_id("d" + std::to_string(doc));
  req.set_relation("can_view");
  req.set_subject_type("user");
  // A member of the document's group: granted through viewer -> group#member.
  req.set_subject_id("u" + std::to_string((doc % 200) * 10 + 3));
  return req;
}

void BM_CheckInProcess(benchmark::State& state) {
  World& w = TheWorld();
  int64_t i = 0, granted = 0;
  for (auto _ : state) {
    reader::CheckResponse resp;
    (void)w.d->Reader3()->Check(Context(), Request(i++), &resp);
    granted += resp.check();
  }
  if (granted != i) state.SkipWithError("a check was not granted");
}
BENCHMARK(BM_CheckInProcess)->UseRealTime();

void BM_CheckGrpcLoopback(benchmark::State& state) {
  World& w = TheWorld();
  auto stub = reader::Reader::NewStub(w.channel);
  int64_t i = 0, granted = 0;
  for (auto _ : state) {
    grpc::ClientContext ctx;
    reader::CheckResponse resp;
    if (!stub->Check(&ctx, Request(i++), &resp).ok()) state.SkipWithError("call failed");
    granted += resp.check();
  }
  if (granted != i) state.SkipWithError("a check was not granted");
}
BENCHMARK(BM_CheckGrpcLoopback)->UseRealTime();

// The reference: the same server and client, an empty handler.
void BM_EmptyGrpcLoopback(benchmark::State& state) {
  World& w = TheWorld();
  auto stub = tv1::Echo::NewStub(w.channel);
  for (auto _ : state) {
    grpc::ClientContext ctx;
    tv1::SayReply resp;
    if (!stub->Say(&ctx, tv1::SayRequest(), &resp).ok()) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_EmptyGrpcLoopback)->UseRealTime();

}  // namespace
