#pragma once
// Test helpers of the rule index: parsed rule sets, a resolver over JSON input and data documents,
// and printable forms of the tests found in rule bodies and of lookup results.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pexo/ast/policy_module.h"
#include "pexo/ast/rule_index.h"
#include "pexo/ast/rule_index_internal.h"

namespace pexo::ast::indextest {

// The module "package test" followed by `rules`, in the language version; fails the test on a parse
// error. Version v2 has the and/or expressions.
ModulePtr Parse(std::string_view rules, LirraVersion version = LirraVersion::kV1);
// The top-level rules of the module, in order.
std::vector<const Rule*> TopRules(const Module& m);

// A virtual-document test that holds for references under any of the given dotted prefixes
// ("data.roles_rule").
VirtualDocTest VirtualUnder(std::vector<std::string> prefixes);

// Resolves references headed by input, data and args against JSON documents. References named in
// `unknown` (by their text form) resolve to the unknown-value error, those in `failing` to the
// error "resolve failed"; every resolution is counted by the reference's text.
class JsonResolver : public ValueResolver {
 public:
  explicit JsonResolver(std::string_view input, std::string_view data = "{}", std::string_view args = "[]");
  [[nodiscard]] ostrel::Result<ValuePtr> Resolve(const Ref& ref) override;

  std::set<std::string> unknown;
  std::set<std::string> failing;
  std::map<std::string, int> calls;

 private:
  ValuePtr input_;
  ValuePtr data_;
  ValuePtr args_;
};

// A JsonResolver whose caller evaluates every candidate (as during partial evaluation).
class EveryCandidateResolver : public JsonResolver, public EveryCandidateEvaluated {
 public:
  using JsonResolver::JsonResolver;
  bool IndexEveryCandidateEvaluated() const override { return true; }
};

// Numbers the rules of a module: each top-level rule followed by its else chain, in order.
std::map<const Rule*, int> RuleNumbers(const Module& m);
// "rules=[0 2] else={0:[1]} default=3 early" for a result, rules shown by RuleNumbers.
std::string Describe(const IndexResult& r, const Module& m);
// The result's Rules (by number) alone: "0 2".
std::string Candidates(const IndexResult& r, const Module& m);

// The body analysis of a whole module, as the first pass of a build performs it.
struct Analysis {
  ModulePtr module;
  VirtualDocTest is_virtual;
  detail::refindices ri;

  // The tests recorded for top-level rule i, "; "-joined: `input.x = "a"`, `input.r has "a"`,
  // `input.p prefix "/a"`, `input.p suffix ".x"`, a mapper as ` [split "."]`.
  std::string Tests(size_t i) const;
  std::string Memberships(size_t i) const;
  const detail::refStat& Stat(std::string_view ref_text) const;
  const Rule& rule(size_t i) const;
};
std::unique_ptr<Analysis> Analyze(std::string_view rules, std::vector<std::string> virtual_prefixes = {},
                                  LirraVersion version = LirraVersion::kV1);
// The text of one test.
std::string TestString(const detail::refTable& table, const detail::refindex& t);

}  // namespace pexo::ast::indextest
