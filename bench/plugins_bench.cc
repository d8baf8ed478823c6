// The bundle plug-in's activation path: a bundle of N modules served over HTTP, downloaded, read,
// activated in one write transaction and installed as the engine's compiled policy set; beside it the
// same bundle activated directly from memory (the reference). And a reconfiguration with unchanged
// settings, which must neither download nor compile (counted).

#include <benchmark/benchmark.h>

#include <atomic>

#include "internal/core/mutex.h"
#include "pexo/bundle/activate.h"
#include "pexo/bundle/file.h"
#include "pexo/bundle/reader.h"
#include "pexo/bundle/testutil.h"
#include "pexo/plugins/bundle/plugin.h"
#include "pexo/plugins/rest/testserver.h"
#include "pexo/storage/inmem/inmem.h"

namespace {

using namespace pexo;
using rest::testing::TestRequest;
using rest::testing::TestResponse;

// Packs the test bundle: a manifest that claims root p, then one policy per module under /p/m<i>.
// The packages are p.m0, p.m1 and so on, so that every module lies under the claimed root and no
// two share a package or a path. With modules = 2 the archive holds three entries.
std::string MakeBundle(int modules) {
  std::vector<::pexo::bundle::testutil::TarEntry> files;
  files.push_back({"/.manifest", R"({"revision": "r", "roots": ["p"]})"});
  for (int i = 0; i < modules; ++i) {
    std::string pkg = "p.m" + std::to_string(i);
    files.push_back(
        {"/p/m" + std::to_string(i) + "/policy.lirra",
         "package " + pkg + "\n\nallow if {\n\tinput.user == \"u" + std::to_string(i) +
             "\"\n\tinput.action in {\"read\", \"write\"}\n}\n\ndeny contains msg if {\n\tnot allow\n\tmsg := "
             "sprintf(\"denied %v\", [input.user])\n}\n"});
  }
  return ::pexo::bundle::testutil::MakeTarGz(files);
}

// Member order matters: members are destroyed in reverse, so the server goes before the archive
// and the counters its handler reads through this, and the manager goes before the store it was
// given as a raw pointer. The counters are atomic because both the handler and the benchmark loop
// touch them.
struct Harness {
  ostrel::Mutex mu;
  std::string archive;
  std::atomic<int> etag{0};
  std::atomic<int> downloads{0};
  std::unique_ptr<rest::testing::TestServer> srv;
  std::unique_ptr<storage::Store> store;
  std::unique_ptr<plugins::Manager> m;
  std::shared_ptr<plugins::bundle::Plugin> plugin;
  ostrel::Context ctx;

  explicit Harness(int modules) : archive(MakeBundle(modules)) {
    // The handler never looks at the request: each one is counted and gets the full archive,
    // whatever tag the client already holds. The server has to exist before the manager, whose
    // configuration contains its URL.
    srv = std::make_unique<rest::testing::TestServer>([this](const TestRequest&) {
      ++downloads;
      TestResponse r;
      r.Body = archive;
      r.Headers.Add("ETag", "e" + std::to_string(etag.load()));
      r.Headers.Add("Content-Type", "application/gzip");
      return r;
    });
    store = storage::inmem::New();
    auto mgr = plugins::Manager::New(
        R"({"services": {"s": {"url": ")" + srv->URL() + R"("}}, "bundles": {"b": {"trigger": "manual"}}})", "bench",
        store.get(), {plugins::Logger(plugins::logging::NewNoOpLogger())});
    m = std::move(*mgr);
    auto cfg = plugins::bundle::ConfigBuilder().WithBytes(m->GetConfig().Bundles).WithServices(m->Services()).Parse();
    plugin = std::make_shared<plugins::bundle::Plugin>(**cfg, m.get());
    m->Register("bundle", plugin);
    (void)m->Start(ctx);
  }
  // Stops the manager while the plug-in, the store and the server still exist; the members are
  // destroyed only after this body.
  ~Harness() { m->Stop(ctx); }
};

void BM_ActivateDownloadedBundle(benchmark::State& state) {
  Harness h(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    h.etag++;  // a new tag: the server hands out the whole bundle again
    // The configuration names the single bundle b, so the first loader is the one for it.
    h.plugin->Loaders().begin()->second->ClearCache();
    auto st = h.plugin->Trigger(h.ctx);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    // A good status from Trigger does not by itself show what was installed, so the module count
    // is compared too: with argument 1000 the manager's compiler must hold exactly 1000 modules.
    if (h.m->GetCompiler() == nullptr || h.m->GetCompiler()->Modules.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("the compiled policy set does not hold the bundle's modules");
      return;
    }
  }
  // Items are modules, not activations: 5 iterations with 1000 modules count as 5000. The bytes
  // below are those of the compressed archive.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(h.archive.size()));
}
BENCHMARK(BM_ActivateDownloadedBundle)->ArgNames({"modules"})->Arg(1000)->Unit(benchmark::kMillisecond);

// The reference: read the same archive from memory and activate it, no HTTP and no plug-in.
void BM_ActivateBundleDirect(benchmark::State& state) {
  std::string archive = MakeBundle(static_cast<int>(state.range(0)));
  // The store outlives the loop, so only the first iteration activates into an empty store; later
  // ones activate b over its previous copy.
  auto store = storage::inmem::New();
  ostrel::Context ctx;
  for (auto _ : state) {
    auto r = ::pexo::bundle::NewReader(::pexo::bundle::NewMemoryStream(archive));
    auto b = r->Read();
    if (!b) {
      state.SkipWithError(b.error().message().c_str());
      return;
    }
    storage::TransactionParams p;
    p.Write = true;
    p.Context = storage::Context::NewContext();
    auto st = storage::Txn(ctx, *store, p, [&](storage::Transaction& txn) -> ostrel::Status {
      // A new compiler per transaction keeps compiled modules from carrying over between
      // iterations. The options hold plain pointers to it and to the bundle, so both must live
      // until Activate returns.
      auto compiler = ast::NewCompiler();
      ::pexo::bundle::ActivateOpts o{ctx, *store, txn};
      o.TxnCtx = p.Context;
      o.Compiler = compiler.get();
      o.Bundles = {{"b", &*b}};
      return ::pexo::bundle::Activate(o);
    });
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ActivateBundleDirect)->ArgNames({"modules"})->Arg(1000)->Unit(benchmark::kMillisecond);

// Reconfiguring the plug-in and the manager with the settings in force: no download, no activation,
// no compilation.
void BM_ReconfigureUnchanged(benchmark::State& state) {
  Harness h(static_cast<int>(state.range(0)));
  (void)h.plugin->Trigger(h.ctx);
  auto cfg = h.m->GetConfig();
  auto bundles = h.plugin->GetConfig();
  // The baselines are taken after the first Trigger, so its download and activation do not count:
  // if the server has seen one request by now and still one at the end, the counter shows 0.
  int downloads = h.downloads.load();
  int64_t activations = h.plugin->ActivationsForTesting();
  int64_t compilations = h.m->StoreCompilationsForTesting();
  for (auto _ : state) {
    if (auto st = h.m->Reconfigure(cfg); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    h.plugin->Reconfigure(h.ctx, std::any(bundles));
  }
  state.counters["downloads"] = h.downloads.load() - downloads;
  state.counters["activations"] = static_cast<double>(h.plugin->ActivationsForTesting() - activations);
  state.counters["compilations"] = static_cast<double>(h.m->StoreCompilationsForTesting() - compilations);
  // The totals are compared, not an average per iteration, so a single stray download, activation
  // or compilation in the whole run is enough to report an error.
  if (h.downloads.load() != downloads || h.plugin->ActivationsForTesting() != activations ||
      h.m->StoreCompilationsForTesting() != compilations) {
    state.SkipWithError("an unchanged reconfiguration downloaded or compiled");
  }
}
BENCHMARK(BM_ReconfigureUnchanged)->ArgNames({"modules"})->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
