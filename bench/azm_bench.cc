// Checks over one million in-memory relations, the subject reached 1 to 5 steps below the object
// (a direct viewer, then through 1 to 4 nested groups). Besides the mean time per check, each run
// reports the 50th and 99th percentile of single checks as counters p50_us and p99_us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/azm/check.h"
#include "internal/azm/manifest.h"
#include "internal/azm/search.h"

namespace {

using namespace ostrel::azm;

constexpr const char* kManifest = R"(
types:
  user: {}
  group:
    relations:
      member: user | group#member
  doc:
    relations:
      owner: user
      viewer: user | group#member
    permissions:
      can_view: owner | viewer
)";

constexpr int kDocs = 100000;
constexpr int kChains = 20000;  // nested group chains of 4 groups
constexpr int kUsers = 200000;

struct World {
  Model model;
  graph::MemoryRelations rels;
  mempool::RelationsPool pool;

  World() {
    model = std::move(*Load(kManifest).model);
    auto u = [](int i) { return "u" + std::to_string(i % kUsers); };
    auto g = [](int chain, int level) { return "c" + std::to_string(chain) + "_" + std::to_string(level); };
    for (int c = 0; c < kChains; ++c) {
      for (int l = 1; l < 4; ++l) rels.Add("group", g(c, l), "member", "group", g(c, l + 1), "member");
      for (int l = 1; l <= 4; ++l) {
        // Direct members at each level; the one at level l is found l+1 steps below a document.
        for (int k = 0; k < 8; ++k) rels.Add("group", g(c, l), "member", "user", u(c * 37 + l * 1000 + k));
      }
    }
    for (int d = 0; d < kDocs; ++d) {
      const std::string id = "d" + std::to_string(d);
      rels.Add("doc", id, "owner", "user", u(d * 7));
      for (int k = 0; k < 4; ++k) rels.Add("doc", id, "viewer", "user", u(d * 13 + k));
      rels.Add("doc", id, "viewer", "group", g(d % kChains, 1), "member");
    }
  }

  // The subject found `depth` steps below document d (1: a direct viewer).
  static std::string Subject(int d, int depth) {
    if (depth == 1) return "u" + std::to_string((d * 13) % kUsers);
    const int chain = d % kChains, level = depth - 1;
    return "u" + std::to_string((chain * 37 + level * 1000) % kUsers);
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

void BM_Check(benchmark::State& state) {
  World& w = TheWorld();
  const int depth = static_cast<int>(state.range(0));
  std::vector<double> us;
  us.reserve(1 << 20);
  int i = 0;
  graph::CheckRequest req;
  req.set_object_type("doc");
  req.set_relation("can_view");
  req.set_subject_type("user");
  auto reader = w.rels.Reader();
  for (auto _ : state) {
    const int d = (i++ * 7919) % kDocs;
    req.set_object_id("d" + std::to_string(d));
    req.set_subject_id(World::Subject(d, depth));
    const auto t0 = std::chrono::steady_clock::now();
    graph::Checker c(w.model, &req, reader, w.pool);
    auto ok = c.Check();
    const auto t1 = std::chrono::steady_clock::now();
    if (!ok.has_value() || !*ok) {
      state.SkipWithError("check did not hold");
      break;
    }
    if (us.size() < us.capacity()) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  state.counters["relations"] = static_cast<double>(w.rels.size());
}
BENCHMARK(BM_Check)->DenseRange(1, 5)->Unit(benchmark::kMicrosecond);

// A subject search whose answer fans out to 10 000 users of one group.
void BM_SubjectSearchFanOut(benchmark::State& state) {
  static Model* model = new Model(std::move(*Load(kManifest).model));
  static graph::MemoryRelations* rels = [] {
    auto* r = new graph::MemoryRelations();
    for (int i = 0; i < 10000; ++i) r->Add("group", "big", "member", "user", "u" + std::to_string(i));
    r->Add("doc", "d1", "viewer", "group", "big", "member");
    return r;
  }();
  mempool::RelationsPool pool;
  graph::GetGraphRequest req;
  req.set_object_type("doc");
  req.set_object_id("d1");
  req.set_relation("can_view");
  req.set_subject_type("user");
  for (auto _ : state) {
    auto s = graph::SubjectSearch::New(*model, &req, rels->Reader(), pool);
    auto resp = s->Search();
    if (!resp || resp->results_size() != 10000) {
      state.SkipWithError("wrong result");
      break;
    }
    benchmark::DoNotOptimize(resp);
  }
}
BENCHMARK(BM_SubjectSearchFanOut)->Unit(benchmark::kMillisecond);

}  // namespace
