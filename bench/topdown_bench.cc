// The policy evaluator: decision queries over complete rules, partial sets, functions, deep bodies,
// store reads, indexed comprehensions, partial evaluation, the inter-query caches under concurrent
// threads, trace printing and the native stack a nested evaluation takes. Each figure has a reference
// measured in the same program: the same decisions computed natively from the input (a), the same
// work with indexing or caching off, one thread, or full evaluation of the partially evaluated query.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "pexo/ast/parser.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/topdown/cache/cache.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/topdown.h"
#include "pexo/util/unmarshal.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace pexo;

void ReportAllocations(benchmark::State& state, uint64_t before) {
  const uint64_t n = g_allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(n) / static_cast<double>(state.iterations()));
}

// A compiled policy, a store and a compiled query, ready to run many times.
struct Fixture {
  std::unique_ptr<ast::Compiler> compiler;
  std::unique_ptr<ast::QueryCompiler> qc;
  std::unique_ptr<storage::Store> store;
  std::unique_ptr<storage::Transaction> txn;
  std::shared_ptr<const ast::Body> query;
  ast::TermPtr input;

  Fixture(const std::string& module, const std::string& query_text, const std::string& input_text,
          const char* data = nullptr) {
    std::map<std::string, ast::ModulePtr> mods;
    if (!module.empty()) mods["m.lirra"] = *ast::ParseModule("m.lirra", module);
    topdown::builtins::RegisterFamilies();
    compiler = ast::NewCompiler();
    compiler->Compile(mods);
    if (!compiler->Errors.empty()) {
      std::fprintf(stderr, "%s\n", compiler->Errors.ErrorText().c_str());
      std::abort();
    }
    qc = compiler->QueryCompiler();
    auto body = qc->Compile(**ast::ParseBody(query_text));
    if (!body) {
      std::fprintf(stderr, "%s\n", body.error().message().c_str());
      std::abort();
    }
    query = std::make_shared<const ast::Body>(*body);
    util::Native d = util::Native::EmptyMap();
    if (data) (void)util::Unmarshal(data, &d);
    store = storage::inmem::NewFromObject(d);
    txn = std::move(*store->NewTransaction(ostrel::Context()));
    if (!input_text.empty()) input = *ast::ParseTerm(input_text);
  }
  ~Fixture() { store->Abort(ostrel::Context(), *txn); }

  size_t Run(bool indexing = true, topdown::QueryTracer* tracer = nullptr) {
    topdown::Query q(query);
    q.WithCompiler(compiler.get()).WithStore(store.get()).WithTransaction(txn.get()).WithIndexing(indexing);
    q.WithQueryTracer(tracer);
    if (input) q.WithInput(input);
    size_t n = 0;
    ostrel::Status st = q.Iter(ctx, [&](const topdown::QueryResult&) {
      ++n;
      return ostrel::OkStatus();
    });
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      std::abort();
    }
    return n;
  }
  ostrel::Context ctx;
};

// (a) An Is-like decision: 4 decisions over 50 complete rules that compare input fields.
std::string DecisionModule() {
  std::string m = "package authz\n";
  for (int i = 0; i < 50; ++i) {
    m += "allow_" + std::to_string(i) + " if { input.action == \"act" + std::to_string(i) +
         "\"; input.subject.role == \"admin\" }\n";
    m += "allow_" + std::to_string(i) + " if { input.action == \"read" + std::to_string(i) +
         "\"; input.subject.id == input.resource.owner }\n";
  }
  return m;
}
const char* kDecisionQuery =
    "a = data.authz.allow_3; b = data.authz.allow_17; c = data.authz.allow_31; d = data.authz.allow_49";
const char* kDecisionInput =
    R"({"action": "act3", "subject": {"role": "admin", "id": "u1"}, "resource": {"owner": "u1"}})";

void BM_DecisionQuery(benchmark::State& state) {
  Fixture f(DecisionModule(), kDecisionQuery, kDecisionInput);
  bool indexing = state.range(0) != 0;
  uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(f.Run(indexing));
  ReportAllocations(state, before);
}
BENCHMARK(BM_DecisionQuery)->Arg(1)->Arg(0)->ArgName("indexing");

// The reference of (a): the same four decisions computed natively from the parsed input.
void BM_DecisionNative(benchmark::State& state) {
  ast::TermPtr input = *ast::ParseTerm(kDecisionInput);
  ast::TermPtr action = ast::StringTerm("action"), subject = ast::StringTerm("subject"), role = ast::StringTerm("role");
  std::string wants[4] = {"act3", "act17", "act31", "act49"};
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    int n = 0;
    for (const std::string& w : wants) {
      ast::TermPtr a = input->Get(action);
      ast::TermPtr s = input->Get(subject);
      ast::TermPtr r = s ? s->Get(role) : nullptr;
      if (a && r && a->get()->As<ast::StringValue>()->text() == w &&
          r->get()->As<ast::StringValue>()->text() == "admin")
        ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_DecisionNative);

// (g) Tracing on against off, on the decision query of (a).
class CountingTracer final : public topdown::QueryTracer {
 public:
  topdown::TraceConfig Config() const override { return {}; }
  bool Enabled() const override { return true; }
  void TraceEvent(topdown::Event) override { ++n; }
  size_t n = 0;
};
void BM_DecisionTraced(benchmark::State& state) {
  Fixture f(DecisionModule(), kDecisionQuery, kDecisionInput);
  CountingTracer t;
  bool on = state.range(0) != 0;
  uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(f.Run(true, on ? &t : nullptr));
  ReportAllocations(state, before);
}
BENCHMARK(BM_DecisionTraced)->Arg(0)->Arg(1)->ArgName("tracing");

// (b) A partial set of 10k elements built and iterated.
std::string NumbersInput(int n, int mod) {
  std::string in = "{\"a\": [";
  for (int i = 0; i < n; ++i) in += (i ? "," : "") + std::to_string(mod ? i % mod : i);
  return in + "]}";
}

void BM_PartialSet(benchmark::State& state) {
  Fixture f("package p\ns contains x if { some x in input.a }\n", "data.p.s[x]", NumbersInput(10000, 0));
  for (auto _ : state) benchmark::DoNotOptimize(f.Run());
}
BENCHMARK(BM_PartialSet);

// (c) A function called 10k times with repeating arguments (the result cache serves the repeats).
void BM_FunctionCache(benchmark::State& state) {
  Fixture f("package p\nf(x) := y if { y := x * 2 }\nq := [f(i) | some i in input.a]\n", "x = data.p.q",
            NumbersInput(10000, 10));
  for (auto _ : state) benchmark::DoNotOptimize(f.Run());
}
BENCHMARK(BM_FunctionCache);

// (d) A body with more than 16 variables (the hash form of the bindings).
void BM_DeepBody(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::string q;
  for (int i = 0; i < n; ++i) q += (i ? "; " : "") + std::string("x") + std::to_string(i) + " = " + std::to_string(i);
  Fixture f("", q, "");
  uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(f.Run());
  ReportAllocations(state, before);
}
BENCHMARK(BM_DeepBody)->Arg(8)->Arg(16)->Arg(32);

// (f) A base document of about 1 MB read through lazy objects, touching few keys.
void BM_LargeBaseDocument(benchmark::State& state) {
  std::string data = "{\"big\": {";
  for (int i = 0; i < 20000; ++i) {
    data += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\": {\"name\": \"value-" + std::to_string(i) +
            "\", \"n\": " + std::to_string(i) + "}";
  }
  data += "}}";
  Fixture f("", "x = data.big.k123.n; y = data.big.k19999.name", "", data.c_str());
  state.counters["bytes"] = static_cast<double>(data.size());
  for (auto _ : state) benchmark::DoNotOptimize(f.Run());
}
BENCHMARK(BM_LargeBaseDocument);

// (k) The native stack one nested evaluation takes: a chain of n rules, each reading the next, or of
// n user functions, f0(x) := f1(x + 1) ..., whose levels also hold the frames of the built-in call
// that continues into the next call. The deepest level calls a probe that records the stack address.
std::atomic<uintptr_t> g_lowest{0};
void StackProbe(benchmark::State& state, const std::string& module, const char* query) {
  Fixture f(module, query, "");
  topdown::RegisterBuiltinFunc(
      "count",
      [](const topdown::BuiltinContext&, std::span<const ast::TermPtr>, topdown::BuiltinIter iter) -> ostrel::Status {
        int probe = 0;
        g_lowest = reinterpret_cast<uintptr_t>(&probe);
        return iter(ast::IntNumberTerm(1));
      });
  // Runs on a thread of its own when the benchmark's stack is too small; the probe then measures that
  // thread, so only the difference between two depths counts.
  for (auto _ : state) benchmark::DoNotOptimize(f.Run());
  state.counters["probe"] = static_cast<double>(g_lowest.load() % (1u << 30));
}

void BM_StackPerLevel(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::string m = "package p\n";
  for (int i = 0; i < n; ++i) m += "r" + std::to_string(i) + " := data.p.r" + std::to_string(i + 1) + "\n";
  StackProbe(state, m + "r" + std::to_string(n) + " := count([1])\n", "x = data.p.r0");
}
BENCHMARK(BM_StackPerLevel)->Arg(100)->Arg(900)->Iterations(3);

void BM_StackPerFunctionLevel(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::string m = "package p\n";
  for (int i = 0; i < n; ++i) m += "f" + std::to_string(i) + "(x) := f" + std::to_string(i + 1) + "(x + 1)\n";
  StackProbe(state, m + "f" + std::to_string(n) + "(x) := count([x])\n", "x = data.p.f0(0)");
}
// A call counts as two levels of the depth limit, so 450 calls stay within it (900 ended the program
// with the depth error).
BENCHMARK(BM_StackPerFunctionLevel)->Arg(100)->Arg(450)->Iterations(3);

// Partial evaluation: a filter query of 20 conditions on input, half of them negated, with input
// unknown, giving one residual query (copy propagation on or off through shallow inlining). The
// reference (ref) is the full evaluation of the same query with an input that satisfies it.
std::string PartialQuery() {
  std::string q;
  for (int i = 0; i < 20; ++i) {
    if (!q.empty()) q += "; ";
    if (i % 2 == 0) {
      q += "v" + std::to_string(i) + " := input.f" + std::to_string(i) + "; v" + std::to_string(i) + " > " +
           std::to_string(i);
    } else {
      q += "not input.g" + std::to_string(i) + " = " + std::to_string(i);
    }
  }
  return q;
}

void BM_PartialRun(benchmark::State& state) {
  Fixture f("", PartialQuery(), "");
  bool shallow = state.range(0) != 0;
  std::vector<ast::TermPtr> unknowns{ast::RefTerm({ast::VarTerm("input")})};
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    topdown::Query q(f.query);
    q.WithCompiler(f.compiler.get()).WithStore(f.store.get()).WithTransaction(f.txn.get());
    q.WithUnknowns(unknowns).WithShallowInlining(shallow);
    auto r = q.PartialRun(f.ctx);
    if (!r || r->Queries.size() != 1) std::abort();
    benchmark::DoNotOptimize(r->Queries[0].size());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_PartialRun)->Arg(0)->Arg(1)->ArgName("shallow");

void BM_PartialRunRef(benchmark::State& state) {
  std::string in = "{";
  for (int i = 0; i < 20; i += 2) in += std::string(i ? ", " : "") + "\"f" + std::to_string(i) + "\": 100";
  in += "}";
  Fixture f("", PartialQuery(), in);
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    if (f.Run() != 1) std::abort();
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_PartialRunRef);

// (e) An indexed comprehension in a loop: per group of the input, the users of that group (2000 users
// in 20 or 200 groups). The
// compiler indexes `data.users[u] = g` by g, so the body runs once per evaluation instead of once
// per group; the reference (indexed:0) is the same policy written with `==`, which the compiler does
// not index, computing the same counts.
std::string ComprehensionData(int users, int groups) {
  std::string d = "{\"users\": {";
  for (int i = 0; i < users; ++i)
    d += (i ? "," : "") + std::string("\"u") + std::to_string(i) + "\": \"g" + std::to_string(i % groups) + "\"";
  return d + "}}";
}
std::string GroupsInput(int groups) {
  std::string in = "{\"groups\": [";
  for (int i = 0; i < groups; ++i) in += (i ? "," : "") + std::string("\"g") + std::to_string(i) + "\"";
  return in + "]}";
}
void BM_ComprehensionLoop(benchmark::State& state) {
  bool indexed = state.range(0) != 0;
  std::string op = indexed ? " = " : " == ";
  std::string m = "package c\ncounts[g] := n if {\n  some g in input.groups\n  ms := [u | data.users[u]" + op +
                  "g]\n  n := count(ms)\n}\n";
  int groups = static_cast<int>(state.range(1));
  std::string data = ComprehensionData(2000, groups);
  Fixture f(m, "x = data.c.counts", GroupsInput(groups), data.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(f.Run());
}
BENCHMARK(BM_ComprehensionLoop)->ArgsProduct({{1, 0}, {20, 200}})->ArgNames({"indexed", "groups"});

// (h) PartialRun of a package of 100 rules over unknown input, with copy propagation (shallow:0) and
// without it (shallow:1); the reference is the full evaluation of the same query with an input that
// satisfies the last rule.
std::string HundredRules() {
  std::string m = "package p\n";
  for (int i = 0; i < 100; ++i) {
    m += "allow if { input.method == \"m" + std::to_string(i) + "\"; x := input.level; x > " + std::to_string(i) +
         " }\n";
  }
  return m;
}
void BM_PartialRunPackage(benchmark::State& state) {
  Fixture f(HundredRules(), "data.p.allow = true", "");
  bool shallow = state.range(0) != 0;
  std::vector<ast::TermPtr> unknowns{ast::RefTerm({ast::VarTerm("input")})};
  size_t queries = 0;
  for (auto _ : state) {
    topdown::Query q(f.query);
    q.WithCompiler(f.compiler.get()).WithStore(f.store.get()).WithTransaction(f.txn.get());
    q.WithUnknowns(unknowns).WithShallowInlining(shallow);
    auto r = q.PartialRun(f.ctx);
    if (!r) std::abort();
    queries = r->Queries.size() + r->Support.size();
    benchmark::DoNotOptimize(queries);
  }
  state.counters["outputs"] = static_cast<double>(queries);
}
BENCHMARK(BM_PartialRunPackage)->Arg(0)->Arg(1)->ArgName("shallow");
void BM_PartialRunPackageRef(benchmark::State& state) {
  Fixture f(HundredRules(), "data.p.allow = true", R"({"method": "m99", "level": 1000})");
  for (auto _ : state) {
    if (f.Run() != 1) std::abort();
  }
}
BENCHMARK(BM_PartialRunPackageRef);

// (i) The inter-query caches under concurrent threads: each iteration inserts one of 1024 keys and
// reads another. One thread is the reference for the contention the lock adds.
class SizedValue final : public topdown::cache::InterQueryCacheValue {
 public:
  ostrel::Result<std::shared_ptr<topdown::cache::InterQueryCacheValue>> Clone() const override {
    return std::make_shared<SizedValue>();
  }
  int64_t SizeInBytes() const override { return 64; }
};
const std::vector<ast::TermPtr>& CacheKeys() {
  static const std::vector<ast::TermPtr> keys = [] {
    std::vector<ast::TermPtr> k;
    for (int i = 0; i < 1024; ++i) k.push_back(ast::StringTerm("https://example.test/item/" + std::to_string(i)));
    return k;
  }();
  return keys;
}
void BM_InterQueryCache(benchmark::State& state) {
  static auto* cache = new topdown::cache::InterQueryCache(
      std::make_shared<const topdown::cache::Config>(*topdown::cache::ParseCachingConfig("")));
  const auto& keys = CacheKeys();
  auto value = std::make_shared<SizedValue>();
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    cache->Insert(*keys[i % keys.size()]->get(), value);
    benchmark::DoNotOptimize(cache->Get(*keys[(i + 512) % keys.size()]->get()));
    ++i;
  }
}
BENCHMARK(BM_InterQueryCache)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
void BM_InterQueryValueCache(benchmark::State& state) {
  static auto* cache = new topdown::cache::InterQueryValueCache(
      std::make_shared<const topdown::cache::Config>(*topdown::cache::ParseCachingConfig("")));
  const auto& keys = CacheKeys();
  ast::TermPtr value = ast::StringTerm("value");
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    cache->Insert(keys[i % keys.size()], value);
    benchmark::DoNotOptimize(cache->Get(*keys[(i + 512) % keys.size()]->get()));
    ++i;
  }
}
BENCHMARK(BM_InterQueryValueCache)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// (j) The printed trace of 10^5 events (pretty:1) against the events' own one-line texts joined
// (pretty:0), the least any printer must produce.
void BM_PrettyTrace(benchmark::State& state) {
  Fixture f(DecisionModule(), kDecisionQuery, kDecisionInput);
  topdown::BufferTracer tracer;
  while (tracer.Events().size() < 100000) f.Run(true, &tracer);
  std::vector<topdown::Event> events(tracer.Events().begin(), tracer.Events().begin() + 100000);
  bool pretty = state.range(0) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    if (pretty) {
      std::string text = topdown::PrettyTrace(events);
      bytes = text.size();
    } else {
      std::string text;
      for (const auto& e : events) {
        text += e.String();
        text += '\n';
      }
      bytes = text.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PrettyTrace)->Arg(1)->Arg(0)->ArgName("pretty")->Unit(benchmark::kMillisecond);

}  // namespace
