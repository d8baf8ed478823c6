// Built-in functions called directly through the registry: arithmetic on each number tier (small
// machine integers, exact integers, 64-bit-mantissa floats), aggregates over a thousand elements,
// the cheap and the arbitrary-precision range paths, sorting; short-string formatting, joining and
// splitting, a regular-expression match with its pattern cached, ten JSON patch operations on an
// object of a thousand keys and on the front of an array of ten thousand, and a network range test. BM_PlusSmall is the
// reference call.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pexo/ast/array.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/term.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/topdown.h"

namespace {

using pexo::ast::TermPtr;

const pexo::topdown::BuiltinFunc& Func(const char* name) {
  pexo::topdown::builtins::RegisterFamilies();
  return *pexo::topdown::GetBuiltinFunc(name);
}

void Call(benchmark::State& state, const char* name, std::vector<TermPtr> ops) {
  const auto& f = Func(name);
  pexo::topdown::BuiltinContext bctx;
  for (auto _ : state) {
    TermPtr out;
    auto st = f(bctx, ops, [&](const TermPtr& t) -> ostrel::Status {
      out = t;
      return ostrel::OkStatus();
    });
    benchmark::DoNotOptimize(out);
    if (!st) state.SkipWithError("built-in failed");
  }
}

TermPtr T(const std::string& text) { return *pexo::ast::ParseTerm(text); }

std::string List(int n, const char* suffix) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(i) + suffix;
  return s + "]";
}

void BM_PlusSmall(benchmark::State& s) { Call(s, "plus", {T("12"), T("30")}); }
void BM_PlusExact(benchmark::State& s) { Call(s, "plus", {T("9223372036854775807"), T("1")}); }
void BM_PlusFloat(benchmark::State& s) { Call(s, "plus", {T("0.1"), T("0.2")}); }
void BM_DivFloat(benchmark::State& s) { Call(s, "div", {T("1"), T("3")}); }
void BM_SumSmall1000(benchmark::State& s) { Call(s, "sum", {T(List(1000, ""))}); }
void BM_SumFloat1000(benchmark::State& s) { Call(s, "sum", {T(List(1000, ".5"))}); }
void BM_Product100(benchmark::State& s) { Call(s, "product", {T(List(100, ".5"))}); }
void BM_RangeCheap(benchmark::State& s) { Call(s, "numbers.range", {T("0"), T("512")}); }
void BM_RangeBig(benchmark::State& s) { Call(s, "numbers.range", {T("0"), T("1000")}); }
void BM_Sort1000(benchmark::State& s) { Call(s, "sort", {T(List(1000, "").insert(1, "999.5, "))}); }

void BM_Sprintf(benchmark::State& s) { Call(s, "sprintf", {T(R"("%s-%d")"), T(R"(["ab", 42])")}); }
void BM_Concat(benchmark::State& s) { Call(s, "concat", {T(R"(",")"), T(R"(["ab", "cd", "ef"])")}); }
void BM_Split(benchmark::State& s) { Call(s, "split", {T(R"("ab,cd,ef")"), T(R"(",")")}); }
void BM_RegexMatchCached(benchmark::State& s) {
  Call(s, "regex.match", {T(R"("^[a-z]+-[0-9]{2,4}$")"), T(R"("abc-123")")});
}
void BM_CIDRContains(benchmark::State& s) { Call(s, "net.cidr_contains", {T(R"("10.0.0.0/8")"), T(R"("10.1.2.3")")}); }

std::string Keys(int n) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
  return s + "}";
}
// Ten operations of each kind that touches an object: add, replace, remove, copy, move, test.
void BM_JSONPatch10On1000(benchmark::State& s) {
  Call(s, "json.patch", {T(Keys(1000)), T(R"([
          {"op": "add", "path": "/new1", "value": 1},
          {"op": "add", "path": "/new2", "value": {"a": [1, 2]}},
          {"op": "replace", "path": "/k10", "value": "x"},
          {"op": "replace", "path": "/k20", "value": "y"},
          {"op": "remove", "path": "/k30"},
          {"op": "copy", "from": "/k40", "path": "/c40"},
          {"op": "move", "from": "/k50", "path": "/m50"},
          {"op": "add", "path": "/new2/a/-", "value": 3},
          {"op": "test", "path": "/k60", "value": 60},
          {"op": "test", "path": "/new1", "value": 1}])")});
}
// The same patch without the remove and the move: no key leaves the object.
void BM_JSONPatch10On1000NoDelete(benchmark::State& s) {
  Call(s, "json.patch", {T(Keys(1000)), T(R"([
          {"op": "add", "path": "/new1", "value": 1},
          {"op": "add", "path": "/new2", "value": {"a": [1, 2]}},
          {"op": "replace", "path": "/k10", "value": "x"},
          {"op": "replace", "path": "/k20", "value": "y"},
          {"op": "add", "path": "/k30", "value": 0},
          {"op": "copy", "from": "/k40", "path": "/c40"},
          {"op": "copy", "from": "/k50", "path": "/m50"},
          {"op": "add", "path": "/new2/a/-", "value": 3},
          {"op": "test", "path": "/k60", "value": 60},
          {"op": "test", "path": "/new1", "value": 1}])")});
}

// Inserts and deletes near the front of a 10 000-element array: the edits that shift every later
// position.
void BM_JSONPatchArray10000Front(benchmark::State& s) {
  Call(s, "json.patch", {T(List(10000, "")), T(R"([
          {"op": "add", "path": "/1", "value": "a"},
          {"op": "add", "path": "/3", "value": {"b": 1}},
          {"op": "remove", "path": "/0"},
          {"op": "add", "path": "/0", "value": "c"},
          {"op": "remove", "path": "/5"},
          {"op": "add", "path": "/3/x", "value": 2},
          {"op": "remove", "path": "/4"},
          {"op": "add", "path": "/-", "value": "end"},
          {"op": "remove", "path": "/1"},
          {"op": "test", "path": "/2", "value": {"b": 1, "x": 2}}])")});
}

BENCHMARK(BM_PlusSmall);
BENCHMARK(BM_Sprintf);
BENCHMARK(BM_Concat);
BENCHMARK(BM_Split);
BENCHMARK(BM_RegexMatchCached);
BENCHMARK(BM_CIDRContains);
BENCHMARK(BM_JSONPatch10On1000);
BENCHMARK(BM_JSONPatch10On1000NoDelete);
BENCHMARK(BM_JSONPatchArray10000Front);
BENCHMARK(BM_PlusExact);
BENCHMARK(BM_PlusFloat);
BENCHMARK(BM_DivFloat);
BENCHMARK(BM_SumSmall1000);
BENCHMARK(BM_SumFloat1000);
BENCHMARK(BM_Product100);
BENCHMARK(BM_RangeCheap);
BENCHMARK(BM_RangeBig);
BENCHMARK(BM_Sort1000);

}  // namespace
