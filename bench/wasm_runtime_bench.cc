// The WebAssembly runtime's native built-ins beside the evaluator's built-ins of the same name, on
// the same operands. BM_Evaluator/<case> calls the evaluator's built-in in process (the reference);
// BM_Runtime/<case> reports the mean time per call that one Node.js run measured over many calls of
// the runtime's function (operands parsed once, the heap reset before each call, after a warm-up),
// so each of its repetitions is a fresh host. Also the reading and writing of the runtime module.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pexo/ast/parser.h"
#include "pexo/ast/term.h"
#include "pexo/compiler/wasm/builtin_table.h"
#include "pexo/compiler/wasm/module.h"
#include "pexo/compiler/wasm/runtime_module.h"
#include "pexo/compiler/wasm/testhost.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/topdown.h"

namespace {

namespace wasm = pexo::compiler::wasm;
namespace testhost = pexo::compiler::wasm::testhost;

// One operand set timed on both sides. `builtin` is the key looked up in the evaluator's registry
// and in the runtime's native table, so it must be known to both. `operands` hold source text that
// each side parses for itself. Only the runtime side reads `repeat`; the evaluator side lets the
// benchmark library choose its iterations.
struct Case {
  const char* name;
  const char* builtin;
  std::vector<std::string> operands;
  int repeat;  // calls timed in one host run
};

// Array text for the numeric cases: List(3, false) gives "[0, 1, 2]" and List(3, true) gives "[3,
// 2, 1]", so the sort case starts from reversed input.
std::string List(int n, bool descending) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(descending ? n - i : i);
  return s + "]";
}

const std::vector<Case>& Cases() {
  // Built on first use and never freed or changed: the registered benchmarks keep pointers to
  // these elements until they run.
  static const auto* cases = new std::vector<Case>{
      {"PlusSmall", "plus", {"12", "30"}, 200000},
      {"PlusFloat", "plus", {"0.1", "0.2"}, 100000},
      {"DivFloat", "div", {"1", "3"}, 100000},
      {"Sum1000", "sum", {List(1000, false)}, 5000},
      {"Sort1000", "sort", {List(1000, true)}, 2000},
      {"Concat", "concat", {R"(", ")", R"(["alpha", "beta", "gamma", "delta"])"}, 100000},
      {"Split", "split", {R"("a,b,c,d,e,f")", R"(",")"}, 100000},
      {"Upper", "upper", {R"("Hello, World")"}, 100000},
      {"RegexMatch", "regex.match", {R"("^[a-z]+@[a-z]+\\.com$")", R"("alice@example.com")"}, 20000},
      {"GlobMatch", "glob.match", {R"("*.github.com")", R"(["."])", R"("api.github.com")"}, 20000},
      {"JsonMarshal", "json.marshal", {R"({"a": [1, 2, 3], "b": {"c": "d"}, "e": true})"}, 50000},
      {"JsonUnmarshal", "json.unmarshal", {R"("{\"a\": [1, 2, 3], \"b\": {\"c\": \"d\"}, \"e\": true}")"}, 50000},
      {"ObjectUnion", "object.union", {R"({"a": {"x": 1}, "b": 2})", R"({"a": {"y": 2}, "c": 3})"}, 50000},
      {"Base64Encode", "base64.encode", {R"("hello, world")"}, 100000},
      {"CidrContains", "net.cidr_contains", {R"("10.0.0.0/8")", R"("10.1.2.3")"}, 100000},
      {"Walk", "walk", {R"({"a": [1, {"b": 2}], "c": {"d": [3, 4]}})"}, 20000},
  };
  return *cases;
}

void BM_Evaluator(benchmark::State& state, const Case* c) {
  pexo::topdown::builtins::RegisterFamilies();
  const pexo::topdown::BuiltinFunc* f = pexo::topdown::GetBuiltinFunc(c->builtin);
  if (f == nullptr) return state.SkipWithError("no such built-in");
  std::vector<pexo::ast::TermPtr> ops;
  // Parsed before the loop, so the timing covers the call and not the parser.
  for (const std::string& o : c->operands) ops.push_back(*pexo::ast::ParseTerm(o));
  pexo::topdown::BuiltinContext bctx;
  for (auto _ : state) {
    pexo::ast::TermPtr out;
    // The built-in hands its result to this callback. If it calls back more than once, `out` keeps
    // the last term.
    auto st = (*f)(bctx, ops, [&](const pexo::ast::TermPtr& t) -> ostrel::Status {
      out = t;
      return ostrel::OkStatus();
    });
    benchmark::DoNotOptimize(out);
    if (!st) state.SkipWithError("built-in failed");
  }
}

// Builds, once per process, a runtime module that exports every function of the native table, so
// all cases share it. A failed build is cached as null as well and is not tried again.
const std::vector<uint8_t>* RuntimeForCalls() {
  static const auto* module = [] {
    std::vector<std::string> names;
    for (const auto& [builtin, fn] : wasm::NativeBuiltins()) names.push_back(fn);
    auto m = testhost::RuntimeWithExports(names);
    return m ? new std::vector<uint8_t>(std::move(*m)) : nullptr;
  }();
  return module;
}

void BM_Runtime(benchmark::State& state, const Case* c) {
  if (std::string why = testhost::Unavailable(); !why.empty()) return state.SkipWithError(why.c_str());
  const std::vector<uint8_t>* module = RuntimeForCalls();
  if (module == nullptr) return state.SkipWithError("cannot export the runtime's functions");
  testhost::Call call{*wasm::NativeBuiltinFunction(c->builtin), {}, "value"};
  for (const std::string& o : c->operands) call.args.push_back(testhost::Value(o));
  // The warm-up is the same call at a quarter of the count, such as 50000 calls ahead of 200000.
  // It goes first in the same host run, and its own time is ignored.
  testhost::Call warm = call;
  warm.repeat = c->repeat / 4;
  call.repeat = c->repeat;
  for (auto _ : state) {
    auto out = testhost::Run(*module, {warm, call});
    // Results are read in call order: index 0 is the warm-up, index 1 the measured call. A missing
    // time or an undefined result ends the case with an error.
    if (!out || !(*out)[1].ns || (*out)[1].undefined) return state.SkipWithError("the host run failed");
    // The library takes seconds, so a mean of 250 ns is passed as 2.5e-7.
    state.SetIterationTime(*(*out)[1].ns * 1e-9);
  }
}

void BM_DecodeRuntime(benchmark::State& state) {
  auto bytes = wasm::RuntimeModuleBytes();
  for (auto _ : state) {
    auto m = wasm::DecodeModule(bytes);
    benchmark::DoNotOptimize(m);
  }
  // Total bytes read over all iterations, from which the library reports throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_EncodeRuntime(benchmark::State& state) {
  // Decoded once outside the loop, so only the encoding is timed.
  auto m = wasm::DecodeModule(wasm::RuntimeModuleBytes());
  if (!m) return state.SkipWithError("no runtime module");
  for (auto _ : state) {
    auto out = wasm::EncodeModule(*m);
    benchmark::DoNotOptimize(out);
  }
}

// Initializing this constant runs the registration before main; its value is not used.
[[maybe_unused]] const bool registered = [] {
  for (const Case& c : Cases()) {
    benchmark::RegisterBenchmark((std::string("BM_Evaluator/") + c.name).c_str(), BM_Evaluator, &c);
    // Manual time reports what SetIterationTime was given, leaving out the start of the host. One
    // iteration is enough, since a host run already averages over `repeat` calls.
    benchmark::RegisterBenchmark((std::string("BM_Runtime/") + c.name).c_str(), BM_Runtime, &c)
        ->UseManualTime()
        ->Iterations(1);
  }
  if (wasm::RuntimeModuleAvailable()) {
    benchmark::RegisterBenchmark("BM_DecodeRuntime", BM_DecodeRuntime);
    benchmark::RegisterBenchmark("BM_EncodeRuntime", BM_EncodeRuntime);
  }
  return true;
}();

}  // namespace
