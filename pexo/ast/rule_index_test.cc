// Building a rule index over a rule set and looking up candidate rules for given input and data.
#include "pexo/ast/rule_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/testing.h"
#include "pexo/ast/index_unknown.h"
#include "pexo/ast/rule_index_internal.h"
#include "pexo/ast/rule_index_testutil.h"

namespace pexo::ast {
namespace {

using indextest::EveryCandidateResolver;
using indextest::JsonResolver;

// A rule set from source and its index.
struct Indexed {
  // TopRules hands the index raw pointers into this module, so the module has to outlive idx.
  // Members are destroyed in reverse order, so declaring it first keeps it alive until idx is
  // gone.
  ModulePtr mod;
  // Held as the concrete type rather than as RuleIndex, so tests can read its rules, groups, root
  // and side directly.
  std::unique_ptr<detail::baseDocEqIndex> idx;
  bool built = false;

  // An error becomes part of the compared text, so a failed lookup shows its message in the
  // mismatch instead of dereferencing a result that holds no value.
  std::string Lookup(ValueResolver& res) const {
    auto r = idx->Lookup(res);
    if (!r) return "error: " + r.error().message();
    return indextest::Describe(*r, *mod);
  }
  // Builds a fresh resolver for each call, so no call counts carry over. Tests that mark
  // references unknown or failing, or read the counts, pass their own resolver to the other
  // overload.
  std::string Lookup(std::string_view input, std::string_view data = "{}") const {
    JsonResolver res(input, data);
    return Lookup(res);
  }
  // The input document is an empty object: when rules that test input.x still show up here,
  // AllRules cannot have filtered by it.
  std::string All() const {
    JsonResolver res("{}");
    auto r = idx->AllRules(res);
    if (!r) return "error: " + r.error().message();
    return indextest::Describe(*r, *mod);
  }
};

// Build receives the top-level rules only; else branches hang off their head rule. The outcome of
// Build is kept in `built`, not asserted here, so a test decides for itself what a refusal means.
Indexed Index(std::string_view rules, std::vector<std::string> virtual_prefixes = {},
              LirraVersion version = LirraVersion::kV1) {
  Indexed out;
  out.mod = indextest::Parse(rules, version);
  out.idx = std::make_unique<detail::baseDocEqIndex>(indextest::VirtualUnder(std::move(virtual_prefixes)));
  out.built = out.idx->Build(indextest::TopRules(*out.mod));
  return out;
}

// Build refuses an empty rule set, but accepts one holding nothing but a default. A default is
// reported through the result's Default and never enters `rules`, so both stay empty here.
TEST(IndexBuild, EmptyAndDefaultRules) {
  detail::baseDocEqIndex empty(nullptr);
  EXPECT_FALSE(empty.Build({}));
  EXPECT_TRUE(empty.rules.empty());

  Indexed one = Index("default p := false\n");
  ASSERT_TRUE(one.built);
  EXPECT_TRUE(one.idx->rules.empty());
  EXPECT_EQ(one.Lookup(R"({"x": 1})"), "rules=[] default=0 early");
  EXPECT_EQ(one.All(), "rules=[] default=0 early");

  // Describe numbers default rules too, so the two defaults are 0 and 1 and `p := 3` is rule 2. Of
  // two defaults the later one is reported, also when no other rule matches.
  Indexed two = Index("default p := 1\ndefault p := 2\np := 3 if input.x = 1\n");
  EXPECT_EQ(two.Lookup(R"({"x": 1})"), "rules=[2] default=1 early");
  EXPECT_EQ(two.Lookup(R"({"x": 2})"), "rules=[] default=1 early");
}

// A level with many values finds each through its table, and a node storing more rules than it keeps
// in place keeps them all, in order.
TEST(IndexBuild, ManyValuesAtOneLevelAndManyRulesAtOneNode) {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += "p contains " + std::to_string(i) + " if input.x = \"v" + std::to_string(i) + "\"\n";
  }
  // Five more rules share the number 7, so they all end at the same node and must come back as 40
  // to 44 in source order.
  for (int i = 40; i < 45; ++i) text += "p contains " + std::to_string(i) + " if input.x = 7\n";
  Indexed ix = Index(text);
  ASSERT_TRUE(ix.built);
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // The empty results guard against loose matching: "v40" is a value no rule has, the string "7"
  // is not the number 7, and an array holding "v1" is not equal to "v1".
  const Case cases[] = {
      {R"({"x": "v0"})", "rules=[0]"},        {R"({"x": "v17"})", "rules=[17]"},
      {R"({"x": "v39"})", "rules=[39]"},      {R"({"x": 7})", "rules=[40 41 42 43 44]"},
      {R"({"x": "v40"})", "rules=[] early"},  {R"({"x": "7"})", "rules=[] early"},
      {R"({"x": ["v1"]})", "rules=[] early"}, {R"({})", "rules=[] early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ix.Lookup(c.input), c.want);
  }
}

// Uses nothing but the public factory and interface. A factory that returns null, as the stub
// does, stops the test at the ASSERT_NE before the pointer is used.
TEST(IndexBuild, ThroughTheContract) {
  auto mod = indextest::Parse("p := 1 if input.x = 1\np := 2 if input.x = 2\n");
  std::unique_ptr<RuleIndex> idx = NewBaseDocEqIndex(nullptr);
  ASSERT_NE(idx, nullptr);
  // A refused Build must leave the object usable: the same index is built with real rules right
  // after.
  EXPECT_FALSE(idx->Build({}));
  ASSERT_TRUE(idx->Build(indextest::TopRules(*mod)));
  JsonResolver res(R"({"x": 2})");
  auto r = idx->Lookup(res);
  ASSERT_THAT(r, ostrel::IsOk());
  EXPECT_EQ(indextest::Describe(*r, *mod), "rules=[1] early");
  EXPECT_TRUE(r->OnlyGroundRefs);
  EXPECT_EQ(r->Kind, RuleKind::SingleValueRules);
}

// `groups` has one entry per rule, else branches included. The first chain contributes three
// entries of group 0, and the second top-level rule opens group 1.
TEST(IndexBuild, ElseChainsShareTheirGroup) {
  Indexed ix = Index(
      "p := 1 if input.x = 1 else := 2 if input.y = 2 else := 3\n"
      "p := 4 if input.z = 4\n");
  ASSERT_TRUE(ix.built);
  EXPECT_THAT(ix.idx->groups, ::testing::ElementsAre(0, 0, 0, 1));
}

// Two rules test input.x and one tests input.y, so input.x forms the upper level. Rule 2, which
// says nothing about input.x, sits below the branch printed as undefined, and rule 3, which tests
// nothing, stays at the root.
TEST(IndexBuild, LevelsFollowReferenceOrder) {
  Indexed ix = Index(
      "s contains 0 if input.x = 1\n"
      "s contains 1 if input.x = 2\n"
      "s contains 2 if input.y = 3\n"
      "s contains 3 if true\n");
  ASSERT_TRUE(ix.built);
  EXPECT_EQ(ix.idx->kind, RuleKind::MultiValueRules);
  EXPECT_EQ(ix.idx->root.String(),
            "root [1 rule(s)]\n"
            "input.x\n"
            "  undefined:\n"
            "    \n"
            "    input.y\n"
            "      3:\n"
            "         [1 rule(s)]\n"
            "  1:\n"
            "     [1 rule(s)]\n"
            "  2:\n"
            "     [1 rule(s)]\n");
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // The undefined branch is followed for every value of input.x, next to the branch of the value
  // itself. For x=2 and y=3 the root gives rule 3, branch 2 gives rule 1, and the undefined branch
  // leads over y=3 to rule 2; the result lists them in source order.
  const Case cases[] = {
      {R"({"x": 1})", "rules=[0 3]"},
      {R"({"x": 2, "y": 3})", "rules=[1 2 3]"},  // rule 2 does not test input.x at all
      {R"({"y": 3})", "rules=[2 3]"},
      {R"({})", "rules=[3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ix.Lookup(c.input), c.want);
  }
}

TEST(IndexBuild, SeveralValuesOfOneReference) {
  // input.x comes first (equal counters, earlier in the source): its two values share one
  // alternatives node, below which input.y is tested; input.y is the rule's last level, so the
  // rule is stored under each of its values.
  Indexed ix = Index("p if { m = input.x; m in [\"a\", \"b\"]; n = input.y; n in [1, 2] }\n");
  ASSERT_TRUE(ix.built);
  EXPECT_EQ(ix.idx->root.String(),
            "root\n"
            "input.x\n"
            "  any of \"a\", \"b\" -> #0:\n"
            "    \n"
            "    input.y\n"
            "      1:\n"
            "         [1 rule(s)] value=true\n"
            "      2:\n"
            "         [1 rule(s)] value=true\n");
  // Either value of input.x reaches the shared node, where input.y decides. A miss at one of the
  // two levels is enough to drop the rule, as the next two lookups show.
  EXPECT_EQ(ix.Lookup(R"({"x": "b", "y": 1})"), "rules=[0] early");
  EXPECT_EQ(ix.Lookup(R"({"x": "c", "y": 1})"), "rules=[] early");
  EXPECT_EQ(ix.Lookup(R"({"x": "a", "y": 3})"), "rules=[] early");
}

TEST(IndexBuild, DefinednessChecksApartFromTheTrie) {
  Indexed ix = Index(
      "p := 1 if { input.flag; input.z = 2 }\n"
      "p := 2 if input.x = 1\n");
  ASSERT_TRUE(ix.built);
  // A bare `input.flag` compares with nothing, so it becomes no trie level; the reference is
  // listed apart and looked up as a check on the rules that need it.
  ASSERT_EQ(ix.idx->side->requiredRefs.size(), 1u);
  EXPECT_EQ(ix.idx->side->requiredRefs[0]->String(), "input.flag");
  EXPECT_THAT(ix.idx->side->required[0], ::testing::ElementsAre(0));
  EXPECT_EQ(ix.Lookup(R"({"z": 2})"), "rules=[] early");
  // The check asks whether the flag is defined, not whether it is true. With false the rule stays
  // a candidate, and it is left to evaluation to reject its body.
  EXPECT_EQ(ix.Lookup(R"({"z": 2, "flag": false})"), "rules=[0] early");
  EXPECT_EQ(ix.Lookup(R"({"z": 2, "flag": 1, "x": 1})"), "rules=[0 1]");

  // Where no rule compares anything with a value, the rule stays at the root.
  Indexed bare = Index("p if input.flag\n");
  EXPECT_EQ(bare.idx->root.String(), "root [1 rule(s)] value=true\n");
  EXPECT_EQ(bare.Lookup("{}"), "rules=[] early");
  EXPECT_EQ(bare.Lookup(R"({"flag": true})"), "rules=[0] early");

  // Rules that only need references defined are filtered in order without a traversal, with the
  // answers a traversal gives, else chains included.
  Indexed chain = Index("p := 1 if input.a else := 2 if input.b\np := 3 if input.c\n");
  ASSERT_TRUE(chain.idx->side && chain.idx->side->rootOnly.has_value());
  const char* inputs[] = {R"({"a": 1, "b": 1, "c": 1})", R"({"b": 1, "c": 1})", R"({"c": 1})", "{}"};
  std::vector<std::string> filtered;
  for (const char* in : inputs) filtered.push_back(chain.Lookup(in));
  EXPECT_THAT(filtered,
              ::testing::ElementsAre("rules=[0 2] else={0:[1]}", "rules=[1 2]", "rules=[2] early", "rules=[] early"));
  // Clearing rootOnly forces the ordinary traversal. This has to come after the filtered answers
  // are recorded, since they are what the traversal is compared with.
  chain.idx->side->rootOnly.reset();
  for (size_t i = 0; i < filtered.size(); ++i) EXPECT_EQ(chain.Lookup(inputs[i]), filtered[i]);
}

TEST(IndexBuild, GroundReferencesAndEarlyExit) {
  // The head `p[x]` contains a variable, so its reference is not ground; a plain name and a dotted
  // path are.
  EXPECT_FALSE(Index("p[x] := 1 if x = input.k\n").idx->onlyGroundRefs);
  EXPECT_TRUE(Index("p := 1\n").idx->onlyGroundRefs);
  EXPECT_TRUE(Index("a.b.c := 1\n").idx->onlyGroundRefs);

  struct Case {
    std::string_view rules;
    bool want;
  };
  // Stopping at the first success is allowed for the whole set only if each rule yields the same
  // constant. Differing constants, a variable as the value and a partial set, which has to collect
  // its elements, all rule it out; functions are treated like other single-value rules.
  const Case cases[] = {
      {"p := true if input.a = 1\np := true if input.b = 1\n", true},
      {"p := true if input.a = 1\np := false if input.b = 1\n", false},
      {"p := x if x = input.a\n", false},
      {"p contains 1 if input.a = 1\n", false},
      {"f(x) := 1 if x = 1\nf(x) := 1 if x = 2\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    EXPECT_EQ(Index(c.rules).idx->mayEarlyExit, c.want);
  }
}

TEST(IndexLookup, ElseChainsInResults) {
  Indexed ix = Index(
      "p := 1 if input.x = 1 else := 2 if input.y = 2\n"
      "p := 3 if input.z = 3\n");
  // Rule 0 matches and heads its chain, so the else branch 1 is reported under it, to be tried if
  // 0 fails. In the next lookup rule 0 is excluded, and rule 1 takes its place in the main list.
  EXPECT_EQ(ix.Lookup(R"({"x": 1, "y": 2, "z": 3})"), "rules=[0 2] else={0:[1]}");
  EXPECT_EQ(ix.Lookup(R"({"y": 2, "z": 3})"), "rules=[1 2]");
  EXPECT_EQ(ix.Lookup(R"({"x": 1})"), "rules=[0] early");
  EXPECT_EQ(ix.All(), "rules=[0 2] else={0:[1]}");
}

TEST(IndexLookup, ResolverErrorsReturnNoResult) {
  Indexed ix = Index("p := 1 if input.x = 1\np := 2 if input.x = 2\n");
  JsonResolver res(R"({"x": 1})");
  // Failures are chosen by the text form of the reference, which must match what the index asks
  // for exactly.
  res.failing.insert("input.x");
  EXPECT_THAT(ix.idx->Lookup(res), ostrel::HasMessage("resolve failed"));
  // The traversal record went back to the pool reset.
  auto rec = detail::TakeTraversalRecordForTesting();
  // A hit bit or task left behind by the failed lookup would surface as a false candidate in the
  // next lookup that takes this record.
  for (uint64_t w : rec->hits) EXPECT_EQ(w, 0u);
  EXPECT_TRUE(rec->touched.empty());
  EXPECT_TRUE(rec->tasks.empty());
  detail::PutTraversalRecordForTesting(std::move(rec));

  // An error of a definedness check fails the lookup too.
  Indexed req = Index("p := 1 if { input.flag; input.x = 1 }\np := 2 if input.x = 2\n");
  // With input.x = 1 the equality test of rule 0 holds, so the rule is left depending on the flag
  // check, which is the one that fails.
  JsonResolver res2(R"({"x": 1})");
  res2.failing.insert("input.flag");
  EXPECT_THAT(req.idx->Lookup(res2), ostrel::HasMessage("resolve failed"));
}

// Undefined and unknown differ: an undefined value makes a test fail and drops the rule, while an
// unknown one proves nothing, so each rule depending on it has to stay.
TEST(IndexLookup, UnknownValuesKeepRules) {
  Indexed ix = Index(
      "p := 1 if { input.flag; input.x = 1 }\n"
      "p := 2 if { input.flag; input.x = 1 }\n"
      "p := 3 if input.x = 2\n");
  {
    JsonResolver res(R"({"x": 1})");
    EXPECT_EQ(ix.Lookup(res), "rules=[] early");
    EXPECT_EQ(res.calls["input.flag"], 1);  // resolved once for both rules
  }
  {
    JsonResolver res(R"({"x": 1})");
    // Rules 0 and 1 stay because the flag cannot be judged, while rule 2 is still dropped, as
    // input.x is known to be 1 and not 2.
    res.unknown.insert("input.flag");
    EXPECT_EQ(ix.Lookup(res), "rules=[0 1]");
  }
  {
    JsonResolver res(R"({"flag": 1})");
    // With input.x unknown no branch of that level can be ruled out, so all three rules remain;
    // the flag is defined and removes none.
    res.unknown.insert("input.x");
    EXPECT_EQ(ix.Lookup(res), "rules=[0 1 2]");
  }
}

TEST(IndexLookup, CollectionMemberships) {
  // Different head values, so that memberships are consulted by every lookup.
  Indexed ix = Index("p := 1 if data.roles[input.role]\np := 2 if input.other = 1\n");
  struct Case {
    std::string_view input;
    std::string_view data;
    std::string_view want;
  };
  // Each row varies one side of the test "is input.role a key of data.roles". Rule 1 never
  // applies, as input.other is absent, so the result is rule 0 or nothing.
  const Case cases[] = {
      {R"({})", R"({"roles": {"admin": 1}})", "rules=[] early"},                  // key undefined
      {R"({"role": "admin"})", R"({"roles": {"admin": 1}})", "rules=[0] early"},  // object with the key
      {R"({"role": "dev"})", R"({"roles": {"admin": 1}})", "rules=[] early"},
      {R"({"role": "dev"})", R"({"roles": ["x"]})", "rules=[0] early"},  // arrays are not checked
      {R"({"role": "dev"})", R"({})", "rules=[] early"},                 // collection undefined
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " " + std::string(c.data));
    EXPECT_EQ(ix.Lookup(c.input, c.data), c.want);
  }
  // A set collection: set values come from a rule set's data in practice; here from the resolver.
  class SetData : public JsonResolver {
   public:
    using JsonResolver::JsonResolver;
    // JSON has no notation for sets, so the collection is supplied here. Other references,
    // input.role among them, still go to the documents of the base class.
    ostrel::Result<ValuePtr> Resolve(const Ref& ref) override {
      if (ref.String() == "data.roles") return ValuePtr(NewSet({StringTerm("admin")}));
      return JsonResolver::Resolve(ref);
    }
  };
  SetData with(R"({"role": "admin"})");
  EXPECT_EQ(ix.Lookup(with), "rules=[0] early");
  SetData without(R"({"role": "dev"})");
  EXPECT_EQ(ix.Lookup(without), "rules=[] early");
}

TEST(IndexLookup, MembershipCacheAndEarlyExitSkip) {
  Indexed ix = Index(
      "p := 1 if { data.a.b[input.k]; data.a.c[input.k] }\n"
      "p := 2 if input.other = 1\n");
  // Both memberships use the key input.k and have collections under data.a. The counts below show
  // that the key and the shared parent are each resolved once per lookup and reused.
  JsonResolver res(R"({"k": "x"})", R"({"a": {"b": {"x": 1}, "c": {"x": 2}}})");
  EXPECT_EQ(ix.Lookup(res), "rules=[0] early");
  EXPECT_EQ(res.calls["input.k"], 1);
  EXPECT_EQ(res.calls["data.a"], 1);

  // All rules agree on one value: memberships are skipped unless every candidate is evaluated.
  Indexed agree = Index("p := true if data.roles[input.role]\n");
  EXPECT_EQ(agree.Lookup(R"({"role": "dev"})", R"({"roles": {}})"), "rules=[0] early");
  // Same documents as above, but this resolver announces that each candidate will be evaluated.
  // Stopping early then saves nothing, so the membership is consulted and the rule is dropped.
  EveryCandidateResolver every(R"({"role": "dev"})", R"({"roles": {}})");
  EXPECT_EQ(agree.Lookup(every), "rules=[] early");
}

// The flag belongs to the result, not only to the rule set: rules with different values still
// allow an early exit once a single candidate, or none, is left. A partial set does not, even with
// one candidate.
TEST(IndexLookup, EarlyExitOfResults) {
  EXPECT_EQ(Index("p := true if input.a = 1\np := true if input.b = 1\n").Lookup(R"({"a": 1, "b": 1})"),
            "rules=[0 1] early");
  Indexed diff = Index("p := 1 if input.a = 1\np := 2 if input.b = 1\n");
  EXPECT_EQ(diff.Lookup(R"({"a": 1, "b": 1})"), "rules=[0 1]");
  EXPECT_EQ(diff.Lookup(R"({"a": 1})"), "rules=[0] early");
  EXPECT_EQ(diff.Lookup(R"({})"), "rules=[] early");
  EXPECT_EQ(Index("s contains 1 if input.a = 1\n").Lookup(R"({"a": 1})"), "rules=[0]");
}

TEST(IndexLookup, AllRulesIgnoresTheData) {
  Indexed ix = Index(
      "p := 1 if { input.flag; input.x = 1 }\n"
      "p := 2 if data.roles[input.role]\n"
      "p := 3\n");
  // With an empty input a lookup would drop rules 0 and 1, yet all three are listed. There is no
  // "early" because their values differ.
  EXPECT_EQ(ix.All(), "rules=[0 1 2]");
  // A partial set never allows stopping at its first rule, with indexing off as with it on.
  Indexed set = Index("s contains 1 if input.a = 1\ns contains 2 if input.b = 1\n");
  EXPECT_EQ(set.All(), "rules=[0 1]");
  JsonResolver res("{}");
  auto all = set.idx->AllRules(res);
  ASSERT_THAT(all, ostrel::IsOk());
  EXPECT_FALSE(all->EarlyExit);
  EXPECT_EQ(all->Kind, RuleKind::MultiValueRules);
}

TEST(IndexLookup, PooledRecordsComeBackZero) {
  std::string big;
  for (int i = 0; i < 200; ++i) big += "p := " + std::to_string(i) + " if input.x = " + std::to_string(i) + "\n";
  Indexed large = Index(big);
  EXPECT_EQ(large.Lookup(R"({"x": 199})"), "rules=[199] early");
  auto rec = detail::TakeTraversalRecordForTesting();
  // Hits are kept as bits in 64-bit words, so 200 rules need four words (three hold only 192). The
  // size shows that this record is the one that served the large index.
  EXPECT_GE(rec->hits.size(), 4u);
  for (uint64_t w : rec->hits) EXPECT_EQ(w, 0u);
  detail::PutTraversalRecordForTesting(std::move(rec));

  std::string small;
  for (int i = 0; i < 10; ++i) small += "p := " + std::to_string(i) + " if input.x = " + std::to_string(i) + "\n";
  Indexed little = Index(small);
  EXPECT_EQ(little.Lookup(R"({"x": 3})"), "rules=[3] early");
  // Rule 199 was the last hit of the large index. A stale bit in the reused record would show up
  // here, where no rule of the small index matches.
  EXPECT_EQ(little.Lookup(R"({"x": 199})"), "rules=[] early");
}

TEST(IndexLookup, GlobsAndAffixes) {
  Indexed ix = Index(
      "p := 0 if { x = input.path; glob.match(\"api.*.read\", [], x) }\n"
      "p := 1 if { x = input.path; glob.match(\"api.v1.*\", [], x) }\n"
      "p := 2 if { x = input.path; glob.match(\"a\\\\*\", [], x) }\n"
      "p := 3 if startswith(input.path, \"api.v2\")\n"
      "p := 4 if endswith(input.path, \".read\")\n"
      "p := 5 if { x = input.path; glob.match(\"*.b\", [], x) }\n");
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"path": "api.v1.read"})", "rules=[0 1 2 4]"},
      {R"({"path": "api.v2.read"})", "rules=[0 2 3 4]"},
      {R"({"path": "api.v1.write"})", "rules=[1 2]"},
      {R"({"path": "api..read"})", "rules=[0 2 4]"},  // a wildcard segment may be empty
      {R"({"path": "a*"})", "rules=[2] early"},       // the escaped pattern is never excluded
      {R"({"path": "a\\.b"})", "rules=[2 5]"},        // backslashes in the text are plain characters
      {R"({})", "rules=[] early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ix.Lookup(c.input), c.want);
  }
}

TEST(IndexLookup, FunctionArguments) {
  Indexed ix = Index("f(x) := 1 if x = \"a\"\nf(x) := 2 if x = \"b\"\n");
  // The third text holds the call's arguments. The parameter x is the first of them, so its value
  // is "b" and only the second rule remains.
  JsonResolver res("{}", "{}", R"(["b"])");
  EXPECT_EQ(ix.Lookup(res), "rules=[1] early");
}

// Any number of lookups may share one index; each gets the candidates a lookup alone would give.
TEST(IndexLookup, ConcurrentLookupsAgree) {
  std::string rules;
  for (int i = 0; i < 300; ++i) {
    // Each of the 50 values of input.u is shared by six rules, such as 0, 50, 100, 150, 200 and
    // 250 for u0, so a lookup has several candidates to collect and check for the flag.
    rules += "p := " + std::to_string(i % 3) + " if { input.u = \"u" + std::to_string(i % 50) + "\"; input.flag }\n";
  }
  Indexed ix = Index(rules);
  std::vector<std::string> want;
  // The expected answers are taken one at a time before a thread starts, so they cannot be
  // affected by the sharing under test.
  for (int u = 0; u < 50; ++u) want.push_back(ix.Lookup(R"({"flag": 1, "u": "u)" + std::to_string(u) + "\"}"));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) {
        // As 7 and 50 have no common factor, each thread runs through all 50 values, and the
        // offset t keeps the threads on different values at equal steps.
        const int u = (k * 7 + t) % 50;
        // Each call creates its own resolver. Sharing one would be a data race, because resolving
        // a reference updates its call counts.
        if (ix.Lookup(R"({"flag": 1, "u": "u)" + std::to_string(u) + "\"}") != want[static_cast<size_t>(u)]) {
          mismatches++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A model check: rules made of random tests, inputs made of random values. Every rule whose tests
// all hold for an input must be among the candidates of that input (the index may only narrow the
// set by tests that fail).
TEST(IndexLookup, NeverDropsARuleThatMatches) {
  // Googletest reports seed 0 unless shuffling is on, so plain runs repeat the same rules. The
  // trace prints the seed, with which a failing shuffled run can be repeated.
  const int seed = ::testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937 rng(static_cast<uint32_t>(seed));
  // Gives a number from 0 to n-1; n must be positive. The output of mt19937 is fixed by the
  // standard, so a seed leads to the same choices on each platform.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };

  struct Input {
    std::string a, b, path, roles;  // JSON texts; empty when absent
    bool flag = false;
    std::string json() const {
      std::string out = "{";
      auto add = [&](std::string_view k, const std::string& v) {
        // Absent members are left out rather than written as null, since null would be a defined
        // value and the definedness tests would see it.
        if (v.empty()) return;
        if (out.size() > 1) out += ",";
        out += "\"" + std::string(k) + "\":" + v;
      };
      add("a", a);
      add("b", b);
      add("path", path);
      add("roles", roles);
      if (flag) add("flag", "true");
      return out + "}";
    }
  };
  // Entry 0 means "absent". Inputs pick from all entries, tests from the others by adding 1. The
  // counts in the pick calls repeat the lengths of these lists, so changing a list means changing
  // them too.
  const std::vector<std::string> scalars = {"", "\"u1\"", "\"u2\"", "1", "true"};
  const std::vector<std::string> paths = {"", "\"/api/v1\"", "\"/api/v2/x\"", "\"/doc\"", "\"api\"", "\"/api//x\""};
  const std::vector<std::string> roles = {"", "[]", "[\"r1\"]", "[\"r1\",\"r2\"]", "\"r1\"", "{\"k\":\"r2\"}"};

  // One test: its source and whether it holds for an input.
  struct Test {
    std::string src;
    std::function<bool(const Input&)> holds;
  };
  // Models `input.roles[_]`, which ranges over array elements and object values. A string has
  // nothing to range over and never holds. Searching for the quoted name works because the only
  // object key, k, is not a role name.
  auto has_role = [](const Input& in, std::string_view r) {
    if (in.roles.empty() || in.roles.front() == '"') return false;
    return in.roles.find("\"" + std::string(r) + "\"") != std::string::npos;
  };
  // Strips the JSON quotes, which is enough because the paths contain no escapes. An absent path
  // also gives the empty text, so the tests check for absence first.
  auto path_text = [](const Input& in) { return in.path.size() >= 2 ? in.path.substr(1, in.path.size() - 2) : ""; };
  auto glob = [](std::string_view pattern, std::string_view text) {
    auto split = [](std::string_view s) {
      std::vector<std::string_view> out;
      size_t start = 0;
      // Runs one step past the end so that the last segment is stored too; an empty text gives one
      // empty segment.
      for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '/') {
          out.push_back(s.substr(start, i - start));
          start = i + 1;
        }
      }
      return out;
    };
    auto p = split(pattern);
    auto t = split(text);
    if (p.size() != t.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] != "*" && p[i] != t[i]) return false;
    }
    return true;
  };
  int var = 0;
  auto random_test = [&]() -> Test {
    // A fresh variable for each test. Two tests in one body using the same name would have to
    // agree on its value, and the separate models would no longer describe the rule.
    const std::string v = "v" + std::to_string(var++);
    switch (pick(7)) {
      case 0: {
        const std::string s = scalars[static_cast<size_t>(1 + pick(4))];
        return {"input.a == " + s, [s](const Input& in) { return in.a == s; }};
      }
      case 1: {
        const std::string s1 = scalars[static_cast<size_t>(1 + pick(4))];
        const std::string s2 = scalars[static_cast<size_t>(1 + pick(4))];
        return {v + " = input.b; " + v + " in [" + s1 + ", " + s2 + "]",
                [s1, s2](const Input& in) { return in.b == s1 || in.b == s2; }};
      }
      case 2: {
        const std::string r = pick(2) == 0 ? "r1" : "r2";
        return {"input.roles[_] == \"" + r + "\"", [=](const Input& in) { return has_role(in, r); }};
      }
      case 3: {
        const std::string p = pick(2) == 0 ? "/api" : "/doc";
        return {"startswith(input.path, \"" + p + "\")",
                [=](const Input& in) { return !in.path.empty() && path_text(in).rfind(p, 0) == 0; }};
      }
      case 4: {
        static const char* const patterns[] = {"/api/*", "/api/*/x", "*", "/*/v1", "api"};
        const std::string p = patterns[pick(5)];
        return {v + " = input.path; glob.match(\"" + p + "\", [\"/\"], " + v + ")",
                [=](const Input& in) { return !in.path.empty() && glob(p, path_text(in)); }};
      }
      case 5:
        return {"input.flag", [](const Input& in) { return in.flag; }};
      default: {
        const std::string s = scalars[static_cast<size_t>(1 + pick(4))];
        // Either side may satisfy the rule, so the index must not drop it because one of them
        // fails. The `or` is why the rules are parsed as version v2.
        return {"input.a == " + s + " or input.b == " + s, [s](const Input& in) { return in.a == s || in.b == s; }};
      }
    }
  };

  for (int round = 0; round < 20; ++round) {
    std::vector<std::vector<Test>> rule_tests;
    std::string src;
    const int nrules = 1 + pick(30);
    for (int r = 0; r < nrules; ++r) {
      std::vector<Test> tests;
      // From 0 to 3 tests. With none the body is `true`, and the rule has to be a candidate for
      // each input.
      const int ntests = pick(4);
      std::string body;
      for (int k = 0; k < ntests; ++k) {
        tests.push_back(random_test());
        body += (body.empty() ? "" : "; ") + tests.back().src;
      }
      // With only two head values some rule sets agree on one value and others do not, so lookups
      // both with and without the early-exit shortcuts are exercised.
      src += "p := " + std::to_string(pick(2)) + " if { " + (body.empty() ? "true" : body) + " }\n";
      rule_tests.push_back(std::move(tests));
    }
    Indexed ix = Index(src, {}, LirraVersion::kV2);
    ASSERT_TRUE(ix.built) << src;
    for (int k = 0; k < 30; ++k) {
      Input in;
      in.a = scalars[static_cast<size_t>(pick(5))];
      in.b = scalars[static_cast<size_t>(pick(5))];
      in.path = paths[static_cast<size_t>(pick(6))];
      in.roles = roles[static_cast<size_t>(pick(6))];
      in.flag = pick(2) == 0;
      JsonResolver res(in.json());
      auto got = ix.idx->Lookup(res);
      ASSERT_THAT(got, ostrel::IsOk());
      const auto nums = indextest::RuleNumbers(*ix.mod);
      std::vector<bool> candidate(rule_tests.size(), false);
      // The generated rules have no else branches, so the numbers from RuleNumbers equal the
      // positions in rule_tests.
      for (const Rule* r : got->Rules) candidate[static_cast<size_t>(nums.at(r))] = true;
      for (size_t r = 0; r < rule_tests.size(); ++r) {
        bool all = true;
        for (const Test& t : rule_tests[r]) all = all && t.holds(in);
        // Checked in one direction only: a rule that is a candidate although a test fails costs
        // time but changes no answer, so it is not counted as an error.
        if (all) {
          EXPECT_TRUE(candidate[r]) << "rule " << r << " dropped for " << in.json() << "\n" << src;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pexo::ast
