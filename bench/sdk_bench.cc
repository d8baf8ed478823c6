// The facade's Decision on a path decided before (prepared query reused, one read transaction, the
// bundle provenance read from the store) beside the reference: the same query prepared once with the
// query interface over the same compiler and store and evaluated per input in its own transaction.

#include <benchmark/benchmark.h>

#include <fstream>

#include "pexo/bundle/testutil.h"
#include "pexo/ast/convert.h"
#include "pexo/lirra/lirra.h"
#include "pexo/plugins/rest/testserver.h"
#include "pexo/sdk/sdk.h"
#include "pexo/util/unmarshal.h"

namespace {

using namespace pexo;

constexpr const char* kPolicy = R"(package authz
default allow := false
allow if {
  input.user == "alice"
  input.action in {"read", "write"}
}
)";

struct Engine {
  ostrel::Context ctx;
  std::shared_ptr<sdk::PEXO> pexo;
  util::Native input;

  Engine() {
    std::string dir = rest::testing::TempDir();
    std::string path = dir + "/authz.tar.gz";
    std::ofstream(path, std::ios::binary) << ::pexo::bundle::testutil::MakeTarGz(
        {{"/.manifest", R"({"revision": "r1", "roots": ["authz"]})"}, {"/authz/policy.lirra", kPolicy}});
    sdk::Options o;
    o.Config = sdk::ConfigText(R"({"persistence_directory": ")" + dir +
                               R"(", "bundles": {"authz": {"resource": "file://)" + path + R"("}}})");
    auto [p, err] = sdk::PEXO::New(ctx, std::move(o));
    if (!err) std::abort();
    pexo = p;
    (void)util::Unmarshal(R"({"user": "alice", "action": "read"})", &input);
  }
  ~Engine() { pexo->Stop(ctx); }
};

Engine& Shared() {
  static Engine* e = new Engine();
  return *e;
}

void BM_FacadeDecision(benchmark::State& state) {
  Engine& e = Shared();
  sdk::DecisionOptions o;
  o.Path = "/authz/allow";
  o.Input = e.input;
  o.DecisionID = "fixed";  // the reference generates no id either
  for (auto _ : state) {
    auto r = e.pexo->Decision(e.ctx, o);
    if (!r.second) state.SkipWithError("decision failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FacadeDecision);

void BM_PreparedEvalReference(benchmark::State& state) {
  Engine& e = Shared();
  auto m = e.pexo->ManagerForTesting();
  std::shared_ptr<storage::Store> store(std::shared_ptr<storage::Store>(), m->Store);
  auto pq = lirra::New({lirra::Query("data.authz.allow"), lirra::Compiler(m->GetCompiler()), lirra::Store(store)})
                ->PrepareForEval(e.ctx);
  if (!pq) {
    state.SkipWithError("prepare failed");
    return;
  }
  for (auto _ : state) {
    auto parsed = ast::InterfaceToValue(e.input);
    auto txn = m->Store->NewTransaction(e.ctx, storage::TransactionParams{});
    auto rs = pq->Eval(e.ctx, {lirra::EvalParsedInput(*parsed), lirra::EvalTransaction(txn->get())});
    m->Store->Abort(e.ctx, **txn);
    if (!rs || rs->empty()) state.SkipWithError("eval failed");
    benchmark::DoNotOptimize(rs);
  }
}
BENCHMARK(BM_PreparedEvalReference);

}  // namespace
