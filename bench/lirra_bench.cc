// The query interface: evaluation of a prepared decision query against the evaluator run alone over the
// same compiled query (the reference, same program), and the to-do decision workload: its bundles
// loaded through the loader, one prepared query, every request evaluated in file order with the
// decision checked, per-decision latency percentiles and allocations.
//
// The workload lives outside the repository (bench/tinytodo_dir.h says where it is looked for); without
// it the workload benchmarks are skipped. TINYTODO_REQUESTS keeps only the first that many requests (for
// instruction counts under a simulator).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "bench/tinytodo_dir.h"
#include "pexo/ast/array.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/lirra/lirra.h"
#include "pexo/loader/loader.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/topdown/topdown.h"
#include "pexo/util/doc.h"
#include "pexo/util/unmarshal.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Times policy decisions and counts the heap allocations they make. Small builds one in-memory
// policy that the bare evaluator and the prepared query both run, so their difference is the cost
// of the query interface. LoadWorkload reads a larger workload from disk, which BM_TinyTodo times
// decision by decision and TinyTodoLoop runs in a plain loop. The replaced global operator new
// feeds this counter; a benchmark reads it before and after its loop, once setup is done, and
// reports the difference.
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Replaces the global operator for the whole program, so allocations inside the libraries and on
// other threads count too. Relaxed order is enough because the counter orders no other memory.
// malloc(0) may return null, which would look like a failure here, so a request for 0 bytes asks
// for 1.
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Forwards to the operator above, so an array allocation is counted once.
void* operator new[](size_t n) { return ::operator new(n); }
// Memory from the replaced operator new comes from malloc, so these delete forms must all end in
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace pexo;

constexpr const char* kPolicy = R"(package authz
default allow := false
allow if {
  input.user.role == "admin"
}
allow if {
  some g in input.user.groups
  data.acl[g][input.resource.type][_] == input.action
}
)";
constexpr const char* kData =
    R"({"acl": {"eng": {"doc": ["read", "write"]}, "ops": {"doc": ["read"], "vm": ["restart"]}}})";
// Allowed by the second rule: the role dev fails the admin test, and ops may only read a doc, but
// eng has write in its doc list, so the search goes through the groups and the nested data.
constexpr const char* kInput =
    R"({"user": {"role": "dev", "groups": ["ops", "eng"]}, "action": "write", "resource": {"type": "doc"}})";

struct Fixture {
  std::shared_ptr<ast::Compiler> compiler;
  std::shared_ptr<storage::Store> store;
  ast::ValuePtr input;
};

// Builds the fixture on the first call and never frees it. Both small benchmarks get the same
// compiler and store, so neither has a setup of its own that could skew the comparison.
Fixture& Small() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    auto m = ast::ParseModule("authz.lirra", kPolicy);
    fx->compiler = std::shared_ptr<ast::Compiler>(ast::NewCompiler().release());
    fx->compiler->Compile({{"authz.lirra", *m}});
    util::Native data, in;
    (void)util::Unmarshal(kData, &data);
    (void)util::Unmarshal(kInput, &in);
    fx->store = std::shared_ptr<storage::Store>(storage::inmem::NewFromObject(data).release());
    fx->input = *ast::InterfaceToValue(in);
    return fx;
  }();
  return *f;
}

// Call it after the loop, when the iteration count is final, with a counter value read just before
// the loop. A rise of 1200 over 100 iterations reports 12.
void ReportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

// The reference: the evaluator alone over the same compiled query, with a read transaction and the
// result solutions, as an evaluation of the prepared query does.
void BM_EvaluatorAlone(benchmark::State& state) {
  Fixture& fx = Small();
  auto body = ast::ParseBody("x0 = data.authz.allow");
  auto qc = fx.compiler->QueryCompiler();
  // Compiled once and shared by pointer, so each iteration makes a new Query without compiling
  // again.
  auto compiled = std::make_shared<const ast::Body>(*qc->Compile(**body));
  ostrel::Context ctx;
  ast::TermPtr input = ast::NewTerm(fx.input);
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto txn = fx.store->NewTransaction(ctx);
    topdown::Query q(compiled);
    q.WithCompiler(fx.compiler.get()).WithQueryCompiler(qc.get()).WithStore(fx.store.get()).WithTransaction(txn->get());
    q.WithInput(input);
    auto rs = q.Run(ctx);
    // The query only reads, so the transaction is ended by an abort; there is nothing to commit.
    fx.store->Abort(ctx, **txn);
    if (!rs || rs->size() != 1) state.SkipWithError("wrong decision");
    benchmark::DoNotOptimize(rs);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_EvaluatorAlone);

void BM_PreparedEval(benchmark::State& state) {
  Fixture& fx = Small();
  auto body = ast::ParseBody("x0 = data.authz.allow");
  auto r = lirra::New({lirra::Compiler(fx.compiler), lirra::Store(fx.store), lirra::ParsedQuery(**body)});
  ostrel::Context ctx;
  // Preparation happens once, ahead of the counter reading, so the loop shows only the cost of
  // Eval.
  auto pq = r->PrepareForEval(ctx);
  if (!pq) {
    state.SkipWithError(pq.error().message().c_str());
    return;
  }
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto rs = pq->Eval(ctx, {lirra::EvalParsedInput(fx.input)});
    if (!rs || rs->size() != 1) state.SkipWithError("wrong decision");
    benchmark::DoNotOptimize(rs);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_PreparedEval);

// inputs and expected run in parallel: expected[i] is the decision for inputs[i]. A non-empty err
// means loading stopped early, and the other members must not be used.
struct Workload {
  std::shared_ptr<ast::Compiler> compiler;
  std::shared_ptr<storage::Store> store;
  std::vector<ast::ValuePtr> inputs;
  std::vector<bool> expected;
  std::string err;
};

// How the store holds the bundle's data: as the loader reads it (compact documents), in policy-value
// mode, as plain native values, or as policy values converted in full once (the reference: reads then
// convert nothing).
enum class DataForm { kCompact, kPolicyValues, kPlain, kConverted };

// A store whose reads give parts of one policy value converted in full beforehand; everything else
// goes to the store it wraps (which holds the same data).
class ConvertedStore final : public storage::Store {
 public:
  // root has to hold the same data as inner, since reads are answered from root and the other
  // calls go to inner.
  ConvertedStore(std::unique_ptr<storage::Store> inner, ast::ValuePtr root)
      : inner_(std::move(inner)), root_(std::move(root)) {}

  void Abort(const ostrel::Context& ctx, storage::Transaction& txn) override { inner_->Abort(ctx, txn); }
  ostrel::Status Commit(const ostrel::Context& ctx, storage::Transaction& txn) override {
    return inner_->Commit(ctx, txn);
  }
  ostrel::Status DeletePolicy(const ostrel::Context& ctx, storage::Transaction& txn, const std::string& id) override {
    return inner_->DeletePolicy(ctx, txn, id);
  }
  ostrel::Result<std::string> GetPolicy(const ostrel::Context& ctx, storage::Transaction& txn,
                                        const std::string& id) override {
    return inner_->GetPolicy(ctx, txn, id);
  }
  ostrel::Result<std::vector<std::string>> ListPolicies(const ostrel::Context& ctx,
                                                        storage::Transaction& txn) override {
    return inner_->ListPolicies(ctx, txn);
  }
  // Transactions are made by the inner store, so they can be handed back to it unchanged in the
  // other calls.
  ostrel::Result<std::unique_ptr<storage::Transaction>> NewTransaction(
      const ostrel::Context& ctx, std::optional<storage::TransactionParams> params) override {
    return inner_->NewTransaction(ctx, std::move(params));
  }
  // Walks root_ one path segment at a time: an object is searched by the segment as a string key,
  // an array by the segment as a number, so "2" asks for index 2. A scalar with segments still to
  // go, or a missing key, gives a not-found error, and an empty path gives the whole root. The
  // transaction plays no part, and root_ never changes, so a write to the inner store does not
  // show in reads.
  ostrel::Result<storage::Document> Read(const ostrel::Context&, storage::Transaction&,
                                         const storage::Path& path) override {
    ast::ValuePtr v = root_;
    for (const std::string& seg : path.segments()) {
      ast::TermPtr next;
      if (const auto* o = v->As<ast::Object>()) {
        next = o->Get(*ast::StringTerm(seg));
      } else if (const auto* a = v->As<ast::Array>()) {
        next = a->Get(*ast::IntNumberTerm(std::atoll(seg.c_str())));
      }
      if (!next) return ostrel::Unexpected(storage::NewError(storage::kNotFoundErr, path.String() + ": not found"));
      v = next->value();
    }
    // The native half stays empty; the result is carried by the policy value, a part of root_ that
    // needs no conversion.
    return storage::Document{util::Native(), v};
  }
  ostrel::Result<storage::Document> ReadCompact(const ostrel::Context& ctx, storage::Transaction& txn,
                                                const storage::Path& path) override {
    return Read(ctx, txn, path);
  }
  ostrel::Result<std::shared_ptr<storage::TriggerHandle>> Register(const ostrel::Context& ctx,
                                                                   storage::Transaction& txn,
                                                                   storage::TriggerConfig config) override {
    return inner_->Register(ctx, txn, std::move(config));
  }
  ostrel::Status Truncate(const ostrel::Context& ctx, storage::Transaction& txn,
                          const storage::TransactionParams& params, storage::Iterator& it) override {
    return inner_->Truncate(ctx, txn, params, it);
  }
  ostrel::Status UpsertPolicy(const ostrel::Context& ctx, storage::Transaction& txn, const std::string& id,
                              std::string bytes) override {
    return inner_->UpsertPolicy(ctx, txn, id, std::move(bytes));
  }
  ostrel::Status Write(const ostrel::Context& ctx, storage::Transaction& txn, storage::PatchOp op,
                       const storage::Path& path, util::Native value) override {
    return inner_->Write(ctx, txn, op, path, std::move(value));
  }

 private:
  std::unique_ptr<storage::Store> inner_;
  ast::ValuePtr root_;
};

// Loads the bundle, compiles its modules, builds the store in the wanted form, then reads the
// requests. Size 100 uses bundle-100 and inputs-100.json. The first step that fails puts its
// message in err and returns, so callers test err before anything else.
Workload LoadWorkload(int size, DataForm form = DataForm::kCompact) {
  Workload w;
  const std::string dir = ostrel::bench::TinyTodoDir();
  if (dir.empty()) {
    w.err = ostrel::bench::kNoTinyTodo;
    return w;
  }
  auto loader = loader::NewFileLoader();
  auto b = loader->AsBundle(dir + "/bundle-" + std::to_string(size));
  if (!b) {
    w.err = b.error().message();
    return w;
  }
  std::map<std::string, ast::ModulePtr> mods;
  for (const auto& m : b->Modules) mods[m.Path] = m.Parsed;
  w.compiler = std::shared_ptr<ast::Compiler>(ast::NewCompiler().release());
  w.compiler->Compile(mods);
  if (w.compiler->Failed()) {
    w.err = w.compiler->Errors.ErrorText();
    return w;
  }
  std::vector<storage::inmem::Opt> opts;
  if (form == DataForm::kPolicyValues) opts.push_back(storage::inmem::OptReturnASTValuesOnRead(true));
  // Both kPlain and kConverted start from plain native data; the other two forms keep the data as
  // the loader gave it.
  util::Native data = form == DataForm::kPlain || form == DataForm::kConverted ? util::Plain(b->Data) : b->Data;
  if (form == DataForm::kConverted) {
    // The conversion must come before the next line, which moves data into the inner store.
    ast::ValuePtr root = *ast::InterfaceToValue(data);
    w.store = std::make_shared<ConvertedStore>(storage::inmem::NewFromObject(std::move(data)), std::move(root));
  } else {
    w.store = std::shared_ptr<storage::Store>(storage::inmem::NewFromObjectWithOpts(std::move(data), opts).release());
  }
  std::ifstream in(dir + "/inputs-" + std::to_string(size) + ".json");
  std::stringstream ss;
  ss << in.rdbuf();
  util::Native doc;
  if (auto st = util::Unmarshal(ss.str(), &doc); !st) {
    w.err = st.error().message();
    return w;
  }
  const util::Native* reqs = doc.map() ? doc.map()->Find("requests") : nullptr;
  if (reqs == nullptr || reqs->list() == nullptr) {
    w.err = "no requests";
    return w;
  }
  size_t limit = SIZE_MAX;
  // Unset or empty means no limit; 50 keeps the first 50 requests.
  if (const char* n = std::getenv("TINYTODO_REQUESTS"); n != nullptr && *n != '\0')
    limit = std::strtoull(n, nullptr, 10);
  for (const util::Native& row : *reqs->list()) {
    if (w.inputs.size() >= limit) break;
    const util::Native* input = row.map()->Find("input");
    const util::Native* expected = row.map()->Find("expected");
    w.inputs.push_back(*ast::InterfaceToValue(*input));
    // Any text other than "allow" is taken as an expected denial.
    w.expected.push_back(expected->text() == "allow");
  }
  return w;
}

// Needs a non-empty list in ascending order. With 8 values, p = 50 gives rank 4 and so index 3,
// and p = 90 gives ceil(7.2) = 8 and so index 7. Rank 0, from p = 0, is mapped to the first value.
double Percentile(const std::vector<double>& sorted, double p) {
  // Nearest rank.
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// One timed pass over every request (after one warm-up pass); the figures are per decision. The
// second argument is the data form (DataForm): 0 compact documents, 1 policy-value mode, 2 plain
// values, 3 policy values converted in full once. The third is the call: 0 EvalInto with one result
// set kept for every decision (the caller-owned records), 1 Eval with its option list and a new
// result set per decision.
void BM_TinyTodo(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const auto form = static_cast<DataForm>(state.range(1));
  const bool fresh = state.range(2) != 0;
  Workload w = LoadWorkload(size, form);
  // Indexed by DataForm, so the order must match the enumerators.
  const char* labels[] = {"compact", "policy-value mode", "plain", "converted policy values"};
  state.SetLabel(std::string(labels[static_cast<int>(form)]) + (fresh ? ", Eval" : ", EvalInto"));
  if (!w.err.empty()) {
    state.SkipWithError(w.err.c_str());
    return;
  }
  auto body = ast::ParseBody("x = data.tinytodo.allowed");
  auto r = lirra::New({lirra::Compiler(w.compiler), lirra::Store(w.store), lirra::ParsedQuery(**body)});
  ostrel::Context ctx;
  auto pq = r->PrepareForEval(ctx);
  if (!pq) {
    state.SkipWithError(pq.error().message().c_str());
    return;
  }
  // Lives across all decisions, so EvalInto is handed the same result set every time.
  lirra::ResultSet kept;
  // True only when the evaluation succeeds with exactly one result whose x is a boolean equal to
  // the expected decision. An undefined or non-boolean x therefore counts as a mismatch.
  auto decide = [&](size_t i) -> bool {
    const lirra::ResultSet* rs = &kept;
    // Declared outside the branch because rs may point into it until the checks below are done.
    ostrel::Result<lirra::ResultSet> made = lirra::ResultSet();
    if (fresh) {
      made = pq->Eval(ctx, {lirra::EvalParsedInput(w.inputs[i])});
      if (!made) return false;
      rs = &*made;
    } else if (!pq->EvalInto(ctx, w.inputs[i], kept)) {
      return false;
    }
    if (rs->size() != 1) return false;
    auto x = rs->front().Bindings.find("x");
    return x != rs->front().Bindings.end() && x->second.kind() == util::Native::Kind::kBool &&
           x->second.bool_value() == w.expected[i];
  };
  // The warm-up pass also checks each decision, so a wrong one ends the benchmark before anything
  // is timed.
  for (size_t i = 0; i < w.inputs.size(); ++i) {
    if (!decide(i)) {
      state.SkipWithError("a decision differs from the expected one");
      return;
    }
  }
  // Sized ahead of the timed pass, so storing the times adds nothing to the allocation count.
  std::vector<double> us(w.inputs.size());
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = g_allocations.load();
    for (size_t i = 0; i < w.inputs.size(); ++i) {
      auto t0 = std::chrono::steady_clock::now();
      bool ok = decide(i);
      auto t1 = std::chrono::steady_clock::now();
      us[i] = std::chrono::duration<double, std::micro>(t1 - t0).count();
      if (!ok) state.SkipWithError("a decision differs from the expected one");
    }
    // Both allocs and us are overwritten by each iteration, so the figures describe the last pass.
    allocs = g_allocations.load() - before;
  }
  double mean = 0;
  for (double v : us) mean += v;
  mean /= static_cast<double>(us.size());
  // Percentile needs sorted values; after this, us[i] no longer belongs to request i.
  std::sort(us.begin(), us.end());
  state.counters["decisions"] = static_cast<double>(us.size());
  state.counters["median_us"] = Percentile(us, 50);
  state.counters["p90_us"] = Percentile(us, 90);
  state.counters["p99_us"] = Percentile(us, 99);
  state.counters["mean_us"] = mean;
  state.counters["allocs_per_decision"] = static_cast<double>(allocs) / static_cast<double>(us.size());
}
// The arguments are size, data form and call. Both calls run at three sizes on compact data; the
// other forms run only at 1000 with EvalInto. One iteration is already a pass over all the
// requests.
BENCHMARK(BM_TinyTodo)
    ->Args({10, 0, 0})
    ->Args({100, 0, 0})
    ->Args({1000, 0, 0})
    ->Args({10, 0, 1})
    ->Args({100, 0, 1})
    ->Args({1000, 0, 1})
    ->Args({1000, 1, 0})
    ->Args({1000, 2, 0})
    ->Args({1000, 3, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same decisions in a plain benchmark loop over a workload loaded once (for profiles of the
// evaluation alone).
void TinyTodoLoop(benchmark::State& state, const char* query) {
  // Shared by both loop benchmarks, so a size is loaded once, and a failed load is kept with its
  // err too. No lock guards the map, so these benchmarks have to run single-threaded.
  static std::map<int, Workload>* cache = new std::map<int, Workload>();
  const int size = static_cast<int>(state.range(0));
  if (cache->count(size) == 0) cache->emplace(size, LoadWorkload(size));
  Workload& w = cache->at(size);
  if (!w.err.empty()) {
    state.SkipWithError(w.err.c_str());
    return;
  }
  auto body = ast::ParseBody(query);
  auto r = lirra::New({lirra::Compiler(w.compiler), lirra::Store(w.store), lirra::ParsedQuery(**body)});
  ostrel::Context ctx;
  auto pq = r->PrepareForEval(ctx);
  if (!pq) {
    state.SkipWithError(pq.error().message().c_str());
    return;
  }
  size_t i = 0;
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    // The decision is not compared with the expected one here, which keeps the check out of the
    // profile.
    auto rs = pq->Eval(ctx, {lirra::EvalParsedInput(w.inputs[i])});
    benchmark::DoNotOptimize(rs);
    // Wraps to the first request after the last, so the loop can run any number of iterations.
    if (++i == w.inputs.size()) i = 0;
  }
  ReportAllocations(state, before);
}
void BM_TinyTodoLoop(benchmark::State& state) { TinyTodoLoop(state, "x = data.tinytodo.allowed"); }
BENCHMARK(BM_TinyTodoLoop)->Arg(100);
// The empty-policy floor of the same decisions: what an evaluation costs besides the rules.
void BM_TinyTodoFloorLoop(benchmark::State& state) { TinyTodoLoop(state, "x = data.tinytodo_floor.allowed"); }
// Uses the same size as BM_TinyTodoLoop, so both evaluate the same inputs and their times can be
// subtracted.
BENCHMARK(BM_TinyTodoFloorLoop)->Arg(100);

}  // namespace
