// Cost of one net.cidr_contains call through the registered implementation (operands already
// evaluated), for an address and a network operand in IPv4 and IPv6. Goal: under 200 ns a call.
#include <benchmark/benchmark.h>

#include <vector>

#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/topdown.h"

namespace {

using pexo::ast::TermPtr;

void RunContains(benchmark::State& state, const char* outer, const char* inner) {
  pexo::topdown::builtins::RegisterNetBuiltins();
  const pexo::topdown::BuiltinFunc* fn = pexo::topdown::GetBuiltinFunc("net.cidr_contains");
  if (fn == nullptr) {
    state.SkipWithError("net.cidr_contains not registered");
    return;
  }
  pexo::topdown::BuiltinContext bctx;
  std::vector<TermPtr> ops{pexo::ast::StringTerm(outer), pexo::ast::StringTerm(inner)};
  bool result = false;
  auto iter = [&](const TermPtr& r) -> ostrel::Status {
    const auto* b = r->get()->As<pexo::ast::Boolean>();
    result = b != nullptr && b->value();
    return ostrel::OkStatus();
  };
  for (auto _ : state) {
    auto st = (*fn)(bctx, ops, iter);
    benchmark::DoNotOptimize(st);
  }
  if (!result) state.SkipWithError("unexpected result");
}

void BM_CIDRContainsIPv4Addr(benchmark::State& s) { RunContains(s, "10.0.0.0/8", "10.1.2.3"); }
void BM_CIDRContainsIPv4Net(benchmark::State& s) { RunContains(s, "10.0.0.0/8", "10.1.0.0/16"); }
void BM_CIDRContainsIPv6Addr(benchmark::State& s) { RunContains(s, "2001:db8::/32", "2001:db8:1::42"); }
void BM_CIDRContainsIPv6Net(benchmark::State& s) { RunContains(s, "2001:db8::/32", "2001:db8:1::/48"); }
BENCHMARK(BM_CIDRContainsIPv4Addr);
BENCHMARK(BM_CIDRContainsIPv4Net);
BENCHMARK(BM_CIDRContainsIPv6Addr);
BENCHMARK(BM_CIDRContainsIPv6Net);

}  // namespace
