// Rule-index lookups over rule sets of 1 to 100 000 rules that test input.user equalities,
// input.path array equalities, glob patterns, prefixes and role memberships: candidate selection
// should cost the same whatever the number of rules. Also the build of a 10 000-rule index and
// lookups from several threads on one index.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "internal/core/mutex.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/rule_index.h"
#include "pexo/ast/term.h"
#include "pexo/ast/value_json.h"

namespace {

using namespace pexo::ast;

// Measures how long a rule index takes to pick candidate rules for one input, and how long it
// takes to build. Rules generates a module of the wanted number of rules, parses and indexes it,
// or returns the set cached earlier. Lookup makes an input that fits the middle rule and times
// index lookups that read it through a resolver. The cache is shared by the benchmarks and their
// threads under a mutex, and a finished set is only read. The enumerator values double as
// benchmark arguments and cache keys.
enum Workload { kUser, kPathArray, kGlob, kPrefix, kRoles };

// The body of rule i of a workload.
std::string Body(Workload w, int i) {
  const std::string n = std::to_string(i);
  switch (w) {
    case kUser:
      return "input.user == \"user" + n + "\"";
    case kPathArray:
      return "input.path == [\"api\", \"v" + n + "\", \"read\"]";
    case kGlob:
      return "x = input.name; glob.match(\"api.user" + n + ".*\", [], x)";
    case kPrefix:
      // The closing slash ends the number: the prefix of rule 5, /api/user5/, does not fit
      // /api/user50/items.
      return "startswith(input.url, \"/api/user" + n + "/\")";
    case kRoles:
      return "input.roles[_] == \"role" + n + "\"";
  }
  return "true";
}

// The input of a lookup that selects rule i.
std::string Input(int i) {
  const std::string n = std::to_string(i);
  // One document carries a field for each workload, so the same text serves them all. For i = 50
  // it holds user50, v50, /api/user50/items and role50.
  return R"({"user": "user)" + n + R"(", "path": ["api", "v)" + n + R"(", "read"], "name": "api.user)" + n +
         R"(.list", "url": "/api/user)" + n + R"(/items", "roles": ["guest", "role)" + n + R"("]})";
}

class InputResolver final : public ValueResolver {
 public:
  explicit InputResolver(ValuePtr input) : input_(std::move(input)) {}
  ostrel::Result<ValuePtr> Resolve(const Ref& ref) override {
    const Var* head = ref.empty() ? nullptr : ref[0]->get()->As<Var>();
    // A reference outside input, or one with no value there, gives an empty pointer and not an
    // error.
    if (head == nullptr || head->name() != "input") return ValuePtr();
    auto v = input_->Find(ref.span().subspan(1));
    if (!v) return ValuePtr();
    return *v;
  }

 private:
  ValuePtr input_;
};

struct RuleSet {
  ModulePtr module;
  // Points into module, which has to live as long as these pointers are used.
  std::vector<const Rule*> rules;
  std::unique_ptr<RuleIndex> index;
};

// Rule sets are built once per workload and size and kept for the whole run.
const RuleSet* Rules(Workload w, int n, benchmark::State& state) {
  static ostrel::Mutex mu;
  static auto* cache = new std::map<std::pair<int, int>, std::unique_ptr<RuleSet>>();
  ostrel::MutexLock lock(mu);
  // A failed build leaves the slot empty, so a later call tries again. Sets are held by pointer,
  // so a returned address stays good while the map grows.
  auto& slot = (*cache)[{w, n}];
  if (slot) return slot.get();
  std::string text = "package bench\n";
  for (int i = 0; i < n; ++i) text += "allow if { " + Body(w, i) + " }\n";
  auto mod = ParseModule("bench.lirra", text);
  if (!mod) {
    state.SkipWithError(mod.error().message().c_str());
    return nullptr;
  }
  auto rs = std::make_unique<RuleSet>();
  rs->module = *mod;
  for (const RulePtr& r : rs->module->Rules) rs->rules.push_back(r.get());
  rs->index = NewBaseDocEqIndex([](const Ref&) { return false; });
  if (!rs->index->Build(rs->rules)) {
    state.SkipWithError("index not built");
    return nullptr;
  }
  slot = std::move(rs);
  return slot.get();
}

void Lookup(benchmark::State& state, Workload w) {
  const int n = static_cast<int>(state.range(0));
  const RuleSet* rs = Rules(w, n, state);
  if (rs == nullptr) return;
  // The target is rule n / 2: rule 0 of 1, rule 50 of 100.
  auto input = ValueFromJSON(Input(n / 2));
  if (!input) {
    state.SkipWithError(input.error().message().c_str());
    return;
  }
  InputResolver res(*input);
  size_t candidates = 0;
  for (auto _ : state) {
    auto r = rs->index->Lookup(res);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    candidates = r->Rules.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["candidates"] = static_cast<double>(candidates);
  state.SetItemsProcessed(state.iterations());
}

void BM_LookupUser(benchmark::State& state) { Lookup(state, kUser); }
void BM_LookupPathArray(benchmark::State& state) { Lookup(state, kPathArray); }
void BM_LookupGlob(benchmark::State& state) { Lookup(state, kGlob); }
void BM_LookupPrefix(benchmark::State& state) { Lookup(state, kPrefix); }
void BM_LookupRoles(benchmark::State& state) { Lookup(state, kRoles); }

#define RULE_COUNTS ->Arg(1)->Arg(100)->Arg(10000)->Arg(100000)->ArgNames({"rules"})
BENCHMARK(BM_LookupUser) RULE_COUNTS;
BENCHMARK(BM_LookupPathArray) RULE_COUNTS;
BENCHMARK(BM_LookupGlob) RULE_COUNTS;
BENCHMARK(BM_LookupPrefix) RULE_COUNTS;
BENCHMARK(BM_LookupRoles) RULE_COUNTS;

// Several threads looking up in one index: the traversal-record pool is the only shared state.
void BM_LookupUserThreads(benchmark::State& state) { Lookup(state, kUser); }
// The first thread to take the mutex in Rules builds the set if it is not cached yet; the others
// wait and share it, all before the timed loop.
BENCHMARK(BM_LookupUserThreads)->Arg(10000)->ArgNames({"rules"})->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_Build(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // The set is fetched for its parsed rules, so the loop times making, filling and destroying a
  // fresh index, without the parsing.
  const RuleSet* rs = Rules(static_cast<Workload>(state.range(1)), n, state);
  if (rs == nullptr) return;
  for (auto _ : state) {
    auto idx = NewBaseDocEqIndex([](const Ref&) { return false; });
    benchmark::DoNotOptimize(idx->Build(rs->rules));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Build)
    ->Args({10000, kUser})
    ->Args({10000, kGlob})
    ->Args({10000, kPrefix})
    ->ArgNames({"rules", "workload"})
    ->Unit(benchmark::kMillisecond);

// The constructor of this static object adds the text before main runs. The numbers must follow
// the order of Workload.
struct Context {
  Context() { benchmark::AddCustomContext("workloads", "0 user, 1 path array, 2 glob, 3 prefix, 4 roles"); }
} context;

}  // namespace
