// Bundles: activation of a bundle of 10 000 policy modules, and reading and activating a bundle whose
// data.json is 100 MB beside a plain parse of the same text (the engine's JSON reader and simdjson's
// DOM parser).
//
// The 100 MB figures: run each benchmark in a process of its own for its RSS counters, and all of
// them in one process (the warm-up first) for times that compare:
//   for b in ActivateBundle100MBDataDir ParseJSONSimdjsonDOM ...; do
//     bundle_bench --benchmark_filter=BM_$b/; done
//   bundle_bench --benchmark_filter='Warmup|100MB|ParseJSON' --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pexo/bundle/activate.h"
#include "pexo/bundle/reader.h"
#include "pexo/bundle/testutil.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"

namespace {

using namespace pexo;

// Resident set size in bytes. Memory freed by an earlier benchmark stays resident, so the figures of
// rss_growth_x_text compare only when each benchmark runs in a process of its own
// (--benchmark_filter=<one name>).
int64_t Rss() {
  std::ifstream f("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * 4096;
}

// The peak resident set size in bytes since the last ResetPeakRss().
int64_t PeakRss() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

const std::string& BigJSON() {
  static const std::string text = [] {
    std::string s = "{";
    s.reserve(size_t{105} << 20);
    for (int i = 0; s.size() < (size_t{100} << 20); ++i) {
      if (i > 0) s += ',';
      s += "\"key" + std::to_string(i) + "\":{\"id\":" + std::to_string(i) + ",\"name\":\"user number " +
           std::to_string(i) + "\",\"score\":12.50,\"active\":true,\"tags\":[\"a\",\"bb\",\"ccc\"]}";
    }
    s += "}";
    return s;
  }();
  return text;
}

const std::string& BigBundle() {
  static const std::string tgz = bundle::testutil::MakeTarGz({{"/data.json", BigJSON()}});
  return tgz;
}

// Parses the text once so that the benchmarks after it run on memory the allocator already holds:
// their times then compare the readers, not the first touch of fresh pages. (RSS growth is
// measured in processes of their own, without this warm-up.)
void BM_Warmup(benchmark::State& state) {
  (void)BigBundle();
  for (auto _ : state) {
    util::Native v;
    benchmark::DoNotOptimize(util::UnmarshalJSON(BigJSON(), &v));
  }
}
BENCHMARK(BM_Warmup)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReadBundle100MBData(benchmark::State& state) {
  const std::string& tgz = BigBundle();  // built before anything is measured
  int64_t growth = 0;
  for (auto _ : state) {
    int64_t before = Rss();
    auto b = bundle::NewReader(bundle::NewMemoryStream(tgz))->Read();
    if (!b) state.SkipWithError(b.error().message().c_str());
    growth = Rss() - before;
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(BigJSON().size()));
  state.counters["rss_growth_x_text"] = static_cast<double>(growth) / static_cast<double>(BigJSON().size());
}
BENCHMARK(BM_ReadBundle100MBData)->Unit(benchmark::kMillisecond)->Iterations(1);

// The bundle as a directory holding data.json (in a temporary directory removed at exit).
// The path is never destroyed: the removal at exit runs after static objects are gone.
const std::string& BigDir() {
  static const std::string* dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bundle_bench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::ofstream(tmpl + "/data.json", std::ios::binary) << BigJSON();
    return new std::string(std::move(tmpl));
  }();
  static const int removal = std::atexit([] { std::filesystem::remove_all(*dir); });
  (void)removal;
  return *dir;
}

// Reading the bundle, activating it into a new store and committing, as a server does when it starts
// with the bundle or downloads it. RSS growth is counted twice: at its peak during the activation,
// and steady once the bundle has been dropped and the store holds the data.
template <class ReadBundle>
void ActivateBigData(benchmark::State& state, ReadBundle read) {
  (void)BigBundle();
  (void)BigDir();
  ostrel::Context ctx = ostrel::Context::Background();
  int64_t peak = 0, steady = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = storage::inmem::New();
    auto compiler = ast::NewCompiler();
    const int64_t before = Rss();
    ResetPeakRss();
    state.ResumeTiming();
    {
      ostrel::Result<bundle::Bundle> b = read();
      if (!b) {
        state.SkipWithError(b.error().message().c_str());
        break;
      }
      auto txn = store->NewTransaction(ctx, storage::WriteTransactionParams());
      bundle::ActivateOpts o{ctx, *store, **txn};
      o.Compiler = compiler.get();
      o.Bundles = {{"bench", &*b}};
      auto st = bundle::Activate(o);
      if (!st) state.SkipWithError(st.error().message().c_str());
      auto c = store->Commit(ctx, **txn);
      benchmark::DoNotOptimize(c);
    }
    state.PauseTiming();
    peak = PeakRss() - before;
    steady = Rss() - before;
    store.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(BigJSON().size()));
  state.counters["rss_peak_x_text"] = static_cast<double>(peak) / static_cast<double>(BigJSON().size());
  state.counters["rss_steady_x_text"] = static_cast<double>(steady) / static_cast<double>(BigJSON().size());
}

// From a directory: no decompression, the case the speed goal is set for.
void BM_ActivateBundle100MBDataDir(benchmark::State& state) {
  ActivateBigData(state, [] { return bundle::NewCustomReader(bundle::NewDirectoryLoader(BigDir()))->Read(); });
}
BENCHMARK(BM_ActivateBundle100MBDataDir)->Unit(benchmark::kMillisecond)->Iterations(1);

// From the gzip-compressed tarball, read whole and read lazily (the data handed to the store raw, as
// the bundle plug-in does); both include the inflation of the archive.
void BM_ActivateBundle100MBDataTarGz(benchmark::State& state) {
  ActivateBigData(state, [] { return bundle::NewReader(bundle::NewMemoryStream(BigBundle()))->Read(); });
}
BENCHMARK(BM_ActivateBundle100MBDataTarGz)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ActivateBundle100MBDataTarGzLazy(benchmark::State& state) {
  ActivateBigData(
      state, [] { return bundle::NewReader(bundle::NewMemoryStream(BigBundle()))->WithLazyLoadingMode(true).Read(); });
}
BENCHMARK(BM_ActivateBundle100MBDataTarGzLazy)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ParseJSONEngineReader(benchmark::State& state) {
  const std::string& text = BigJSON();
  (void)BigBundle();  // the same inputs in memory as for the bundle read, so RSS growth compares
  int64_t growth = 0;
  for (auto _ : state) {
    int64_t before = Rss();
    util::Native v;
    if (!util::UnmarshalJSON(text, &v)) state.SkipWithError("parse failed");
    growth = Rss() - before;
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["rss_growth_x_text"] = static_cast<double>(growth) / static_cast<double>(text.size());
}
BENCHMARK(BM_ParseJSONEngineReader)->Unit(benchmark::kMillisecond)->Iterations(1);

// The reader of compact documents that the bundle reader uses for data files.
void BM_ParseJSONCompact(benchmark::State& state) {
  const std::string& text = BigJSON();
  (void)BigBundle();
  int64_t growth = 0;
  for (auto _ : state) {
    int64_t before = Rss();
    util::Native v;
    if (!util::UnmarshalJSONCompact(text, &v)) state.SkipWithError("parse failed");
    growth = Rss() - before;
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["rss_growth_x_text"] = static_cast<double>(growth) / static_cast<double>(text.size());
}
BENCHMARK(BM_ParseJSONCompact)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ParseJSONSimdjsonDOM(benchmark::State& state) {
  const std::string& text = BigJSON();
  (void)BigBundle();
  simdjson::padded_string padded(text);
  // One parser for every run, as simdjson is meant to be used: its buffers are allocated once.
  static simdjson::dom::parser parser;
  int64_t growth = 0;
  for (auto _ : state) {
    int64_t before = Rss();
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    growth = Rss() - before;
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["rss_growth_x_text"] = static_cast<double>(growth) / static_cast<double>(text.size());
  state.SetLabel(simdjson::get_active_implementation()->name());
}
BENCHMARK(BM_ParseJSONSimdjsonDOM)->Unit(benchmark::kMillisecond)->Iterations(1);

// 10 000 modules in 100 packages, each with a few rules over input and data.
bundle::Bundle& ManyModules() {
  static bundle::Bundle b = [] {
    std::vector<bundle::testutil::TarEntry> files;
    files.push_back({"/.manifest", R"({"revision":"bench","roots":["apps"]})"});
    files.push_back({"/apps/data.json", R"({"limits":{"max":10}})"});
    for (int i = 0; i < 10000; ++i) {
      std::string pkg = "apps.p" + std::to_string(i % 100) + ".m" + std::to_string(i);
      files.push_back({"/apps/p" + std::to_string(i % 100) + "/m" + std::to_string(i) + ".lirra",
                       "package " + pkg + "\n\ndefault allow := false\n\nallow if {\n  input.user == \"u" +
                           std::to_string(i) +
                           "\"\n  input.n < data.apps.limits.max\n}\n\nroles contains r if {\n  some r in "
                           "input.roles\n  r != \"banned\"\n}\n"});
    }
    auto r = bundle::NewReader(bundle::NewOwningMemoryStream(bundle::testutil::MakeTarGz(files)));
    auto got = r->Read();
    if (!got) {
      std::fprintf(stderr, "bundle read failed: %s\n", got.error().message().c_str());
      std::abort();
    }
    return std::move(*got);
  }();
  return b;
}

void BM_Activate10000Modules(benchmark::State& state) {
  bundle::Bundle& b = ManyModules();
  ostrel::Context ctx = ostrel::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = storage::inmem::New();
    auto compiler = ast::NewCompiler();
    auto txn = store->NewTransaction(ctx, storage::WriteTransactionParams());
    state.ResumeTiming();
    bundle::ActivateOpts o{ctx, *store, **txn};
    o.Compiler = compiler.get();
    o.Bundles = {{"bench", &b}};
    auto st = bundle::Activate(o);
    if (!st) state.SkipWithError(st.error().message().c_str());
    auto c = store->Commit(ctx, **txn);
    benchmark::DoNotOptimize(c);
  }
  state.counters["modules"] = 10000;
}
BENCHMARK(BM_Activate10000Modules)->Unit(benchmark::kMillisecond)->Iterations(1);

// Reading (parsing in parallel) the same 10 000 modules.
void BM_Read10000Modules(benchmark::State& state) {
  static const std::string tgz = [] {
    std::vector<bundle::testutil::TarEntry> files;
    for (int i = 0; i < 10000; ++i) {
      files.push_back(
          {"/p/m" + std::to_string(i) + ".lirra",
           "package p.m" + std::to_string(i) + "\n\nallow if input.user == \"u" + std::to_string(i) + "\"\n"});
    }
    return bundle::testutil::MakeTarGz(files);
  }();
  for (auto _ : state) {
    auto b = bundle::NewReader(bundle::NewMemoryStream(tgz))->Read();
    if (!b) state.SkipWithError(b.error().message().c_str());
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_Read10000Modules)->Unit(benchmark::kMillisecond);

}  // namespace
