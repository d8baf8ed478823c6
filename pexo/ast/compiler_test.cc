// Tests of the policy compiler: the stage plan and error recording, the corpus of small policies with
// their compiled form or errors (testdata/compiler), lookups, the query compiler, and the parser's corpus.
#include "pexo/ast/compile.h"

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/ast/compile_internal.h"
#include "pexo/ast/engine_stack.h"
#include "pexo/ast/graph.h"
#include "pexo/ast/module_tree.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/ast/rule_tree.h"
#include "pexo/ast/visitor.h"
#include "pexo/ast/schema.h"
#include "pexo/ast/term.h"
#include "pexo/ast/transform.h"
#include "pexo/ast/walk_count.h"
#include "pexo/metrics/metrics.h"
#include "pexo/types/types.h"
#include "pexo/util/json.h"

namespace pexo::ast {
namespace {

using ::ostrel::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The two corpus tests append "/testdata/compiler" and "/testdata/parser" to this result. Without
// the environment variable the current directory is used, so a run from another directory fails
// with "test data not found" instead of passing with no cases.
std::string SrcDir() {
  const char* d = std::getenv("OSTREL_TEST_SRCDIR");
  return d != nullptr ? d : ".";
}

// rfind with start position 0 can match at the very beginning only, so this is a prefix test:
// "v0_m.lirra" gives kV0, "m.lirra" gives kV1, and a "v0_" further inside the name does not count.
LirraVersion VersionOfName(std::string_view name) {
  if (name.rfind("v0_", 0) == 0) return LirraVersion::kV0;
  if (name.rfind("v2_", 0) == 0) return LirraVersion::kV2;
  return LirraVersion::kV1;
}

// A source that does not parse is recorded as a test failure, but the function still returns, with
// nullptr. Annotation processing is on here; the test that needs modules parsed without their
// METADATA blocks calls ParseModuleWithOpts itself.
ModulePtr Parse(const std::string& name, const std::string& text, LirraVersion v = LirraVersion::kV1) {
  ParserOptions opts;
  opts.lirraVersion = v;
  opts.ProcessAnnotation = true;
  auto m = ParseModuleWithOpts(name, text, opts);
  EXPECT_TRUE(m.has_value()) << name << ": " << (m ? "" : m.error().message());
  return m ? *m : nullptr;
}

// The errors of a compiler, one text each.
std::vector<std::string> ErrorTexts(const Errors& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e->ErrorText());
  return out;
}

// The corpus compares its `want` text with this string exactly. Each module gives a line "# " with
// its name, then its printed form, then a newline, so a change of this layout changes the expected
// text of the corpus cases that state one.
std::string ModuleTexts(const Compiler& c) {
  std::string out;
  for (const auto& [name, m] : c.Modules) {
    out += "# " + name + "\n" + String(*m) + "\n";
  }
  return out;
}

// The compiler under test with the modules given as (name, source) pairs; names starting "v0_" or
// "v2_" parse in those versions.
std::unique_ptr<Compiler> CompileSources(const std::vector<std::pair<std::string, std::string>>& srcs,
                                         const std::function<void(Compiler&)>& configure = {}) {
  // The map is keyed by file name, so a second source with the same name would replace the first
  // one. The name also appears in error locations such as "m.lirra:2:".
  std::map<std::string, ModulePtr> mods;
  for (const auto& [name, text] : srcs) mods[name] = Parse(name, text, VersionOfName(name));
  auto c = NewCompiler();
  // The options must be set before Compile, which runs the stages at once. The compiler is
  // returned whether or not it failed; tests that need a clean compile check Failed() themselves.
  if (configure) configure(*c);
  c->Compile(mods);
  return c;
}

// Stage plan and error recording.

TEST(CompilerPlan, StagesInTableOrder) {
  // This pins the plan of a compiler with no options: 35 stages and the places of four of them.
  // Adding or removing a stage also shifts the sizes in the next two tests and the number of
  // metrics in CompilerMetrics.
  auto c = NewCompiler();
  std::vector<std::string> stages = c->StagesToRun();
  // The size is asserted, not just expected, because a shorter list would make the index 17 below
  // read past the end.
  ASSERT_EQ(stages.size(), 35u);
  EXPECT_EQ(stages.front(), "ResolveRefs");
  EXPECT_EQ(stages[5], "CheckDuplicateImports");
  EXPECT_EQ(stages[17], "SetGraph");
  EXPECT_EQ(stages.back(), "BuildRequiredCapabilities");
}

// The sizes follow from the plain plan of 35 stages, changed by what each configuration adds or
// removes. StagesToRun answers from the configuration alone; nothing is compiled in this test.
TEST(CompilerPlan, SkipsAndHooks) {
  struct Case {
    std::string name;
    std::function<void(Compiler&)> configure;
    size_t want_size;
    std::string want_last;
  };
  // Builds a hook that does nothing: returning nullptr means no error, so the run would go on. The
  // second field is the hook's metric name, which plays no part here.
  auto hook = [](std::string name) {
    return CompilerStageDefinition{std::move(name), "m", [](Compiler*) { return nullptr; }};
  };
  // The expected sizes, worked out: SetRuleTree is the ninth stage, so stopping there leaves 9,
  // while an unknown stop name leaves all 35. Skipping SetRuleTree takes its hook along, 35 - 1 =
  // 34, and not 35 with h1 left in. Two hooks with one skipped give 35 + 2 - 1 = 36.
  const Case cases[] = {
      {"up to SetRuleTree", [](Compiler& c) { c.WithOnlyStagesUpTo("SetRuleTree"); }, 9, "SetRuleTree"},
      {"up to unknown", [](Compiler& c) { c.WithOnlyStagesUpTo("NoSuchStage"); }, 35, "BuildRequiredCapabilities"},
      {"up to the last", [](Compiler& c) { c.WithOnlyStagesUpTo("BuildRequiredCapabilities"); }, 35,
       "BuildRequiredCapabilities"},
      {"skipped stage drops its hooks",
       [&](Compiler& c) { c.WithStageAfter("SetRuleTree", hook("h1")).WithSkipStages({"SetRuleTree"}); }, 34,
       "BuildRequiredCapabilities"},
      {"skipped hook alone",
       [&](Compiler& c) {
         c.WithStageAfter("SetRuleTree", hook("h1")).WithStageAfter("SetRuleTree", hook("h2")).WithSkipStages({"h1"});
       },
       36, "BuildRequiredCapabilities"},
      {"hooks under unknown names never run", [&](Compiler& c) { c.WithStageAfter("Nope", hook("h")); }, 35,
       "BuildRequiredCapabilities"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewCompiler();
    tc.configure(*c);
    std::vector<std::string> stages = c->StagesToRun();
    EXPECT_EQ(stages.size(), tc.want_size);
    EXPECT_EQ(stages.back(), tc.want_last);
  }
  // The sizes above do not show where a hook lands. SetRuleTree has index 8, so the surviving hook
  // h2 must stand at 9, directly before RewriteLocalVars, which otherwise has that place.
  auto c = NewCompiler();
  c->WithStageAfter("SetRuleTree", hook("h1")).WithStageAfter("SetRuleTree", hook("h2")).WithSkipStages({"h1"});
  std::vector<std::string> stages = c->StagesToRun();
  EXPECT_EQ(stages[9], "h2");
  EXPECT_EQ(stages[10], "RewriteLocalVars");
}

// The two options together take out four stages, 35 - 4 = 31. The loop names the four, so that a
// different set of four missing stages does not pass on the count alone.
TEST(CompilerPlan, ModeAndUndefinedFunctionSkips) {
  auto c = NewCompiler();
  c->WithEvalMode(CompilerEvalMode::EvalModeIR).WithAllowUndefinedFunctionCalls(true);
  // Unlike in the tests above, the stage list is read after a compile, here one of no modules.
  c->Compile({});
  std::vector<std::string> stages = c->StagesToRun();
  EXPECT_EQ(stages.size(), 31u);
  for (const char* s :
       {"BuildRuleIndices", "BuildComprehensionIndices", "CheckUndefinedFuncs", "CheckSafetyRuleBodies"}) {
    EXPECT_EQ(std::count(stages.begin(), stages.end(), s), 0) << s;
  }
}

// The error has no location, so its text starts with the error code, "lirra_compile_error: hook
// error 1", without the "file:line:" part that errors about policy text have.
ErrorPtr HookErr(int i) { return NewError(kCompileErr, nullptr, "hook error %d", static_cast<int64_t>(i)); }

// Three hooks record their names as they run. The first returns an error, which must stop the
// second hook of the same stage as well as the third one, placed after another stage. Hooks run
// even though the compile is given no modules.
TEST(CompilerErrors, HooksRunInOrderAndStopTheRun) {
  std::vector<std::string> ran;
  auto c = NewCompiler();
  c->WithStageAfter("CheckTypes", {"first", "m1",
                                   [&](Compiler*) {
                                     ran.push_back("first");
                                     return HookErr(1);
                                   }})
      .WithStageAfter("CheckTypes", {"second", "m2",
                                     [&](Compiler*) {
                                       ran.push_back("second");
                                       return nullptr;
                                     }})
      .WithStageAfter("CheckUnsafeBuiltins", {"third", "m3", [&](Compiler*) {
                                                ran.push_back("third");
                                                return nullptr;
                                              }});
  c->Compile({});
  EXPECT_THAT(ran, ElementsAre("first"));
  EXPECT_THAT(ErrorTexts(c->Errors), ElementsAre("lirra_compile_error: hook error 1"));
  EXPECT_TRUE(c->Failed());
}

TEST(CompilerErrors, ErrorLimit) {
  // Strict mode reports unused arguments (recoverable, RewriteLocalVars); calls of unsafe built-ins are
  // reported later (recoverable, CheckUnsafeBuiltins).
  const std::string twelve =
      "package p\n"
      "f(a01, a02, a03, a04, a05, a06, a07, a08, a09, a10, a11, a12) := 1\n";
  const std::string two_and_two =
      "package p\n"
      "f(a, b) := 1\n"
      "q if {\n"
      "  http.send({}, x)\n"
      "  http.send({}, y)\n"
      "}\n";
  // `later_runs` says whether a hook behind the last stage is reached. This tells a run that was
  // cut short from one that recorded errors and still went to its end.
  struct Case {
    std::string name;
    int limit;
    std::string src;
    std::vector<std::string> want;
    bool later_runs;
  };
  const Case cases[] = {
      {"limit reached in one stage",
       10,
       twelve,
       {"m.lirra:2: lirra_compile_error: unused argument a01. (hint: use _ (wildcard variable) instead)",
        "m.lirra:2: lirra_compile_error: unused argument a02. (hint: use _ (wildcard variable) instead)",
        "m.lirra:2: lirra_compile_error: unused argument a03. (hint: use _ (wildcard variable) instead)",
        "m.lirra:2: lirra_compile_error: unused argument a04. (hint: use _ (wildcard variable) instead)",
        "m.lirra:2: lirra_compile_error: unused argument a05. (hint: use _ (wildcard variable) instead)",
        "m.lirra:2: lirra_compile_error: unused argument a06. (hint: use _ (wildcard variable) instead)",
        "m.lirra:2: lirra_compile_error: unused argument a07. (hint: use _ (wildcard variable) instead)",
        "m.lirra:2: lirra_compile_error: unused argument a08. (hint: use _ (wildcard variable) instead)",
        "m.lirra:2: lirra_compile_error: unused argument a09. (hint: use _ (wildcard variable) instead)",
        "m.lirra:2: lirra_compile_error: unused argument a10. (hint: use _ (wildcard variable) instead)",
        "lirra_compile_error: error limit reached"},
       false},
      {"limit reached across stages",
       3,
       two_and_two,
       {"m.lirra:2: lirra_compile_error: unused argument a. (hint: use _ (wildcard variable) instead)",
        "m.lirra:2: lirra_compile_error: unused argument b. (hint: use _ (wildcard variable) instead)",
        "m.lirra:4: lirra_type_error: unsafe built-in function calls in expression: http.send",
        "lirra_compile_error: error limit reached"},
       false},
      {"no limit",
       0,
       two_and_two,
       {"m.lirra:2: lirra_compile_error: unused argument a. (hint: use _ (wildcard variable) instead)",
        "m.lirra:2: lirra_compile_error: unused argument b. (hint: use _ (wildcard variable) instead)",
        "m.lirra:4: lirra_type_error: unsafe built-in function calls in expression: http.send",
        "m.lirra:5: lirra_type_error: unsafe built-in function calls in expression: http.send"},
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The flag lives outside the configuring callback because the hook that sets it runs later,
    // during Compile, and it is read once the compile has returned.
    bool later_ran = false;
    auto c = CompileSources({{"m.lirra", tc.src}}, [&](Compiler& cc) {
      cc.SetErrorLimit(tc.limit).WithStrict(true).WithUnsafeBuiltins({"http.send"});
      cc.WithStageAfter("BuildRequiredCapabilities", {"last", "m", [&](Compiler*) {
                                                        later_ran = true;
                                                        return nullptr;
                                                      }});
    });
    EXPECT_EQ(ErrorTexts(c->Errors), tc.want);
    EXPECT_EQ(later_ran, tc.later_runs);
  }
}

// Lookups on the compiled policy.

// A reference from its text; a single name is the one-term reference of that variable.
Rc<Ref> R(std::string_view text) {
  // Text such as "data.a.b" parses to a reference, which is returned as it is. A bare name such as
  // "schema" or "count" parses to a plain variable, so it is wrapped into a reference of one term,
  // the form the lookups and the schema set take.
  auto t = ParseTerm(text);
  EXPECT_TRUE(t.has_value()) << text;
  if (auto* r = (*t)->get()->As<Ref>()) return Rc<Ref>::Share(r);
  return NewRef(TermList({*t}));
}

// Gives each rule its full path. For package data.a and head p[x] this is the package path data.a,
// then "p", then the variable, printed as data.a.p[__local2__] once local variables are renamed.
std::vector<std::string> RuleNames(const std::vector<RulePtr>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) {
    std::vector<TermPtr> full = r->Module->Package->Path->get()->As<Ref>()->terms().ToVector();
    std::vector<TermPtr> head = HeadRef(*r->Head);
    // The first element of a head reference is a variable, but inside a full path the same name is
    // a string key. Appended unchanged it would print as a variable in brackets, data.a[b],
    // instead of data.a.b.
    full.push_back(StringTerm(head[0]->get()->As<Var>()->name()));
    for (size_t i = 1; i < head.size(); ++i) full.push_back(head[i]);
    out.push_back(NewRef(TermList(std::move(full)))->String());
  }
  // The names are sorted so that the tests do not depend on the order in which a lookup returns
  // its rules. Duplicates stay in the list: a rule returned twice would show up as two entries.
  std::sort(out.begin(), out.end());
  return out;
}

// The policy puts a rule on b and another below it on b.c, and gives p both a variable key and the
// fixed key d. The lookups differ in just how they treat such overlaps. The run stops after
// RewriteWithValues, by which time p's x is called __local2__.
TEST(CompilerLookups, ArityAndRules) {
  auto c = CompileSources({{"m.lirra",
                            "package a\n"
                            "b := 1\n"
                            "b.c := 2\n"
                            "f(x, y) := x\n"
                            "p[x] := 1 if { x := input.k }\n"
                            "p.d := 1\n"}},
                          [](Compiler& cc) { cc.WithOnlyStagesUpTo("RewriteWithValues"); });
  // Taking the first error text is fine here although the list is normally empty: the streamed
  // message is evaluated on failure, when there is an error to show.
  ASSERT_FALSE(c->Failed()) << ErrorTexts(c->Errors)[0];
  struct ArityCase {
    std::string ref;
    int want;
  };
  // A rule without arguments has arity 0, while -1 stands for a reference that names neither a
  // rule nor a built-in: `data` itself, or a path that does not exist. Built-ins are found by
  // their bare name.
  const ArityCase arities[] = {
      {"count", 1}, {"data.a.f", 2}, {"data.a.b", 0}, {"data", -1}, {"data.nope", -1}, {"concat", 2},
  };
  for (const auto& tc : arities) {
    SCOPED_TRACE(tc.ref);
    EXPECT_EQ(c->GetArity(*R(tc.ref)), tc.want);
  }
  // The lookups compared on b and b.c: the exact lookup gives rules at the path itself; the
  // virtual document lookup stops at the first rules met on the way down, so b.c finds b; the
  // prefix lookup adds what lies below; GetRules on b.c gives the rules met on the way and at the
  // end. An exact lookup with a variable finds nothing.
  EXPECT_THAT(RuleNames(c->GetRulesExact(*R("data.a.b"))), ElementsAre("data.a.b"));
  EXPECT_THAT(RuleNames(c->GetRulesForVirtualDocument(*R("data.a.b.c"))), ElementsAre("data.a.b"));
  EXPECT_THAT(RuleNames(c->GetRulesWithPrefix(*R("data.a.b"))), ElementsAre("data.a.b", "data.a.b.c"));
  EXPECT_THAT(RuleNames(c->GetRules(*R("data.a.b.c"))), ElementsAre("data.a.b", "data.a.b.c"));
  EXPECT_THAT(RuleNames(c->GetRulesExact(*R("data.a[x]"))), ElementsAre());
  EXPECT_THAT(RuleNames(c->GetRulesDynamic(*R("data.a[x]"))),
              ElementsAre("data.a.b", "data.a.b.c", "data.a.f", "data.a.p.d", "data.a.p[__local2__]"));
  // The key "z" can match the variable key of p[x] but not the fixed key d, so p.d is left out.
  // With the variable in place of p, above, every rule of the package was a possible match.
  EXPECT_THAT(RuleNames(c->GetRulesDynamic(*R("data.a.p[\"z\"]"))), ElementsAre("data.a.p[__local2__]"));
  // A path counts as virtual when it runs through a rule (b.c.d passes b) or when it ends at an
  // inner node of the tree (data.a holds no rule itself). No rule or package lies at data.x.
  EXPECT_TRUE(c->isVirtual(*R("data.a.b.c.d")));
  EXPECT_TRUE(c->isVirtual(*R("data.a")));
  EXPECT_FALSE(c->isVirtual(*R("data.x")));
}

// Only a `system` directly under data is hidden: a.system.s shows up in each of these lookups over
// data. Hidden rules are left out when the reference reaches them by a prefix or a variable, but
// are returned when the options ask for them or when the reference names data.system itself.
TEST(CompilerLookups, HiddenSystemDocuments) {
  auto c = CompileSources({{"a.lirra", "package system.x\nr := 1\n"}, {"b.lirra", "package a.system\ns := 1\n"}});
  ASSERT_FALSE(c->Failed());
  EXPECT_THAT(RuleNames(c->GetRulesWithPrefix(*R("data"))), ElementsAre("data.a.system.s"));
  EXPECT_THAT(RuleNames(c->GetRulesDynamic(*R("data[x]"))), ElementsAre("data.a.system.s"));
  EXPECT_THAT(RuleNames(c->GetRulesDynamicWithOpts(*R("data[x]"), RulesOptions{true})),
              ElementsAre("data.a.system.s", "data.system.x.r"));
  EXPECT_THAT(RuleNames(c->GetRulesWithPrefix(*R("data.system"))), ElementsAre("data.system.x.r"));
}

// The dump shows the tree's shape: both rules named p share one node, a package without rules
// still gets a node, and system carries its hidden mark.
TEST(CompilerTrees, DumpAndEmptyPackages) {
  auto c = CompileSources({{"a.lirra", "package a\np := 1\np := 2 if { false }\nq := 1\n"},
                           {"b.lirra", "package system\nx := 1\n"},
                           {"c.lirra", "package empty\n"}});
  ASSERT_FALSE(c->Failed()) << ErrorTexts(c->Errors)[0];
  EXPECT_EQ(c->RuleTree->Dump(),
            "<nil>\n"
            "└── data\n"
            "    ├── \"a\"\n"
            "    │   ├── \"p\" rules:2\n"
            "    │   └── \"q\" rules:1\n"
            "    ├── \"empty\"\n"
            "    └── \"system\" [hidden]\n"
            "        └── \"x\" rules:1\n");
  // An empty package counts as virtual although it has no rules, because its node exists in the
  // tree.
  EXPECT_TRUE(c->isVirtual(*R("data.empty")));
  // The rule tree counts rules, not nodes: two for p, one for q and one for x make 4. The module
  // tree counts the three modules, the empty one included.
  EXPECT_EQ(c->RuleTree->Size(), 4u);
  EXPECT_EQ(c->ModuleTree->Size(), 3u);
  EXPECT_EQ(NewRuleTree(NewModuleTree({}).get())->Dump(), "<nil>\n");
}

// Rules supplied at evaluation time by an external source.

class FakeIndex final : public ExternalRuleIndex {
 public:
  // The test fills these fields directly and changes them between calls: the rules to hand out, a
  // failure to return instead, and the options the compiler reads through Opts().
  std::vector<RulePtr> rules;
  ostrel::Status fail = ostrel::OkStatus();
  ExternalSourceOptions opts;
  std::vector<std::string> resolved;  // what the source's resolver said, per reference asked

  ostrel::Result<LookupResult> Lookup(const ostrel::Context&, const LookupOptions& o) override {
    // A failure is returned before the resolver is touched. The last call of the mounted source
    // test passes no resolver at all and relies on this order.
    if (!fail.has_value()) return ostrel::Unexpected(fail.error());
    // Asks for one input path and one data path, because the two are answered differently
    // depending on the options. A null value is noted as "undefined", an error by its message, and
    // a value by its printed form, which for a string includes the quotes.
    for (const char* text : {"input.x", "data.y"}) {
      auto v = o.resolver->Resolve(*R(text));
      resolved.push_back(v ? (*v ? (*v)->String() : "undefined") : v.error().message());
    }
    return LookupResult{rules, nullptr};
  }
  const ExternalSourceOptions* Opts() const override { return &opts; }
};

class FakeSource final : public ExternalRuleSource {
 public:
  // Left unset, the index makes Init fail. SourceThatFailsToStartStopsTheCompile uses the source
  // in that state and expects the message built below inside the compile error.
  std::shared_ptr<ExternalRuleIndex> index;
  ostrel::Result<std::shared_ptr<ExternalRuleIndex>> Init(const ostrel::Context&, const Ref& ref) override {
    if (!index) return ostrel::Unexpected(ostrel::Errorf("no rules for %s", ref.String()));
    return index;
  }
  std::vector<Rc<Ref>> Refs() const override { return {}; }
};

// Answers input.x with a null value, meaning undefined, and any other reference with the string
// "resolved". Had it returned an error for input.x, the test could not tell an absent value from
// an unknown one.
class InputResolver final : public ValueResolver {
 public:
  ostrel::Result<ValuePtr> Resolve(const Ref& ref) override {
    if (ref.String() == "input.x") return ValuePtr(nullptr);
    return StringTerm("resolved")->value();
  }
};

// The compile itself just mounts the source. The supplied rules are compiled when Tree is called
// on the mount, and the result is a node of its own rather than a change to the policy's modules.
TEST(CompilerExternal, MountedSourceCompilesItsRulesPrivately) {
  auto index = std::make_shared<FakeIndex>();
  // The package is ext.a, matching the mount point data.ext.a. That is why the reference to r
  // inside s can resolve to data.ext.a.r.
  ModulePtr supplied = Parse("ext.lirra", "package ext.a\nr := 1\ns := r\n");
  index->rules = supplied->Rules;
  auto source = std::make_shared<FakeSource>();
  source->index = index;
  auto c = CompileSources({{"m.lirra", "package p\nq := 1\n"}},
                          [&](Compiler& cc) { cc.WithExternalSource(R("data.ext.a"), source); });
  ASSERT_FALSE(c->Failed()) << ErrorTexts(c->Errors)[0];
  // The mount shows in the dump as a source, with no rule count.
  EXPECT_THAT(c->RuleTree->Dump(), HasSubstr("\"ext\"\n    │   └── \"a\" ext:data.ext.a\n"));
  const TreeNode* mount = c->RuleTree->Find(*R("data.ext.a"));
  // Both checks must stop the test, since the code below calls through mount->External.
  ASSERT_NE(mount, nullptr);
  ASSERT_NE(mount->External, nullptr);

  // Asks for s alone. The printed rule proves that compiler stages ran on the supplied module: the
  // name r became data.ext.a.r, and the reference moved from the head into the body behind a
  // generated variable.
  InputResolver resolver;
  auto got = mount->External->Tree(ostrel::Context::Background(), c->RuleTree.get(), *R("data.ext.a.s"), {}, &resolver,
                                   nullptr, {}, nullptr);
  ASSERT_THAT(got, IsOk());
  ASSERT_NE(got->node, nullptr);
  ASSERT_EQ(got->node->Values.size(), 1u);
  EXPECT_EQ(String(*got->node->Values[0]), "s := __local0__ if { __local0__ = data.ext.a.r }");
  // Without the option to tell them apart, only input is asked for and undefined reads as unknown.
  EXPECT_THAT(index->resolved, ElementsAre("unknown value", "unknown value"));
  // The list grows with each lookup, so it is emptied before the second call. With the option on,
  // the same resolver answers come through as they are: null for input.x reads as undefined, and
  // data.y is now asked for and gives the string.
  index->resolved.clear();
  index->opts.DistinguishAbsentFromUnknown = true;
  ASSERT_THAT(mount->External->Tree(ostrel::Context::Background(), c->RuleTree.get(), *R("data.ext.a.s"), {}, &resolver,
                                    nullptr, {}, nullptr),
              IsOk());
  EXPECT_THAT(index->resolved, ElementsAre("undefined", "\"resolved\""));

  // From here the index fails on lookup, and the failure has to come out of Tree as an error, not
  // as an empty set of rules.
  index->fail = ostrel::Unexpected(ostrel::Errorf("source down"));
  EXPECT_THAT(mount->External->Tree(ostrel::Context::Background(), c->RuleTree.get(), *R("data.ext.a.s"), {}, nullptr,
                                    nullptr, {}, nullptr),
              Not(IsOk()));
}

TEST(CompilerExternal, SourceThatFailsToStartStopsTheCompile) {
  auto source = std::make_shared<FakeSource>();
  auto c = CompileSources({{"m.lirra", "package p\nq := 1\n"}},
                          [&](Compiler& cc) { cc.WithExternalSource(R("data.ext"), source); });
  EXPECT_THAT(
      ErrorTexts(c->Errors),
      ElementsAre("lirra_compile_error: failed to initialize external rule source for ref data.ext: no rules for "
                  "data.ext"));
}

// `a` needs b and c, and b needs c, so the one valid order of these three is c, b, a. The rule d
// is unconnected; the exact list also pins its place at the end.
TEST(CompilerGraph, SortPutsDependenciesFirst) {
  auto c = CompileSources({{"m.lirra", "package p\na if { b; c }\nb if { c }\nc := 1\nd := 2\n"}});
  ASSERT_FALSE(c->Failed());
  std::vector<const Rule*> sorted;
  ASSERT_TRUE(c->Graph->Sort(&sorted));
  std::vector<std::string> names;
  for (const Rule* r : sorted) names.push_back(r->Head->Name);
  EXPECT_THAT(names, ElementsAre("c", "b", "a", "d"));
}

// A built graph gives up the hash sets behind its node and edge sets; edges added afterwards still
// land once each, on both sides of sets larger and smaller than the listed form.
TEST(CompilerGraph, EdgesStayUniqueAfterTheBuild) {
  // The policy gives `all` 40 dependencies, one for each rule of the set s, and gives `one` a
  // single dependency, t. This provides one edge set above and one below the size at which the
  // listed form ends.
  std::string src = "package p\nall if { count(s) > 0 }\n";
  for (int i = 0; i < 40; ++i) src += "s contains " + std::to_string(i) + " if input.x == " + std::to_string(i) + "\n";
  src += "one if { t }\nt := 1\n";
  auto c = CompileSources({{"m.lirra", src}});
  ASSERT_FALSE(c->Failed());
  const Rule* all = nullptr;
  const Rule* one = nullptr;
  const Rule* t = nullptr;
  std::vector<const Rule*> members;
  // Finds the rules by head name. The graph is keyed by the addresses of rules, so these pointers,
  // taken from its own nodes, are what the later calls must be given.
  for (const Rule* r : c->Graph->Nodes()) {
    if (r->Head->Name == "all") all = r;
    if (r->Head->Name == "one") one = r;
    if (r->Head->Name == "t") t = r;
    if (r->Head->Name == "s") members.push_back(r);
  }
  ASSERT_TRUE(all != nullptr && one != nullptr && t != nullptr);
  ASSERT_EQ(members.size(), 40u);
  ASSERT_EQ(c->Graph->Dependencies(all).size(), 40u);
  // Adding edges that are already there must change neither the edge counts nor the number of
  // nodes.
  const size_t nodes = c->Graph->Nodes().size();
  for (const Rule* m : members) c->Graph->addDependency(all, m);
  c->Graph->addDependency(one, t);
  EXPECT_EQ(c->Graph->Dependencies(all).size(), 40u);
  EXPECT_EQ(c->Graph->Dependencies(one).size(), 1u);
  EXPECT_EQ(c->Graph->Nodes().size(), nodes);
  // A new edge between known rules, added twice, must land once. It is checked from both ends, as
  // a dependency of `one` and as a dependent of `all`.
  c->Graph->addDependency(one, all);
  c->Graph->addDependency(one, all);
  EXPECT_THAT(c->Graph->Dependencies(one), ElementsAre(t, all));
  EXPECT_THAT(c->Graph->Dependents(all), ElementsAre(one));
  EXPECT_EQ(c->Graph->Nodes().size(), nodes);
}

// The caller's modules are never changed; with WithKeepModules they are handed back.
TEST(CompilerModules, CallersModulesUnchanged) {
  // The module is compared by its printed text before and after. The rule has a local variable
  // that the stages rename, so a compiler working on the caller's tree would change this text.
  ModulePtr m = Parse("m.lirra", "package p\nq if { x := input.a; x > 1 }\n");
  const std::string before = String(*m);
  auto c = NewCompiler();
  c->WithKeepModules(true);
  c->Compile({{"m.lirra", m}});
  EXPECT_FALSE(c->Failed());
  EXPECT_EQ(String(*m), before);
  ASSERT_NE(c->ParsedModules(), nullptr);
  // The very same pointer is expected, not an equal copy. The last check of the test makes sure
  // that the compiled module did change, as otherwise the unchanged text above would prove
  // nothing.
  EXPECT_EQ(c->ParsedModules()->at("m.lirra"), m);
  EXPECT_NE(String(*c->Modules.at("m.lirra")), before);
}

// The compiled modules hold no record of the caller's (no location, no string or variable value), so
// that a caller giving its parsed modules up frees all of their memory; sharing within a module is
// kept in its compiled copy.
TEST(CompilerModules, CompiledModulesHoldNothingOfTheCallers) {
  // The constant "u1" occurs twice so that sharing inside the module can be tested. The other
  // rules add a function, a partial rule and a number, so that strings, variables and numbers all
  // occur among the collected values.
  ModulePtr m = Parse("m.lirra",
                      "package p\nallow if { input.user == \"u1\"; input.tier == \"u1\" }\n"
                      "f(x) := concat(\"/\", [x, \"r\"]) if { x == \"u2\" }\nlimits[\"k\"] := 3 if input.n > 1.5\n");
  auto c = NewCompiler();
  c->Compile({{"m.lirra", m}});
  ASSERT_FALSE(c->Failed());
  // Every location and leaf value of a module, by address.
  auto records = [](const Module& mod) {
    std::set<const void*> out;
    WalkTerms(NodeRef(mod), [&](const Term& t) {
      if (t.Loc()) out.insert(t.Loc().get());
      const Value* v = t.get();
      if (v->kind() == ValueKind::kString || v->kind() == ValueKind::kVar || v->kind() == ValueKind::kNumber) {
        // Values that report themselves immortal are left out, so one that appears in both modules
        // does not count as memory held from the caller.
        if (!v->IsImmortal()) out.insert(v);
      }
      return false;
    });
    WalkRules(NodeRef(mod), [&](const Rule& r) {
      out.insert(r.Location.get());
      out.insert(r.Head->Location.get());
      for (const ExprPtr& e : r.Body) out.insert(e->Location.get());
      return false;
    });
    // A missing location adds a null pointer to the set. Left in, it could appear on both sides
    // and look like a shared record.
    out.erase(nullptr);
    return out;
  };
  const std::set<const void*> parsed = records(*m);
  const std::set<const void*> compiled = records(*c->Modules.at("m.lirra"));
  // Without this check an empty set of parsed records would let the comparison below pass without
  // testing anything.
  ASSERT_FALSE(parsed.empty());
  for (const void* p : compiled) EXPECT_EQ(parsed.count(p), 0u);
  // The parse gives both constants "u1" one value, and the head its rule's location; so does the copy.
  const ModulePtr& cm = c->Modules.at("m.lirra");
  // The terms of a call are the operator at 0 and the operands after it, so index 2 is the right
  // side of input.user == "u1". Addresses are compared, not contents, since equal strings held
  // apart would break the sharing this looks for.
  auto constant = [](const Rule& r, size_t i) { return (*r.Body[i]->CallTerms())[2]->get(); };
  ASSERT_EQ(constant(*m->Rules[0], 0), constant(*m->Rules[0], 1));
  EXPECT_EQ(constant(*cm->Rules[0], 0), constant(*cm->Rules[0], 1));
  // This does not demand that the locations are shared, only that the copy shares them exactly
  // when the parsed module does.
  EXPECT_EQ(m->Rules[0]->Location == m->Rules[0]->Head->Location,
            cm->Rules[0]->Location == cm->Rules[0]->Head->Location);
  // Once the caller's module is gone the compiled one reads as before.
  const std::string text = String(*cm);
  // After the module is dropped, a pointer left from the compiled copy into it would show up in
  // the next two checks, most clearly under an address sanitizer. The location's source text is
  // checked too, because the printed rule does not read it.
  m.reset();
  EXPECT_EQ(String(*cm), text);
  EXPECT_EQ(cm->Rules[0]->Location->Text.view().substr(0, 5), "allow");
}

// No modules is valid input: the run succeeds and leaves an empty rule tree rather than none, so
// lookups on the result still work.
TEST(CompilerModules, EmptyCompile) {
  auto c = NewCompiler();
  c->Compile({});
  EXPECT_FALSE(c->Failed());
  EXPECT_TRUE(c->Modules.empty());
  EXPECT_EQ(c->RuleTree->Size(), 0u);
}

// A module loader is asked again after each round of resolution until it returns no module; what it
// returns is compiled with the rest. A failing loader stops the run.
TEST(CompilerModules, ModuleLoader) {
  // The first call sees a.lirra alone and returns the library, the second sees the library and
  // returns an empty map, which ends the loading. That makes exactly 2 calls.
  int calls = 0;
  auto c = CompileSources({{"a.lirra", "package a\nimport data.lib\nq := lib.f(1)\n"}}, [&](Compiler& cc) {
    cc.WithModuleLoader(
        [&](const std::map<std::string, ModulePtr>& current) -> ostrel::Result<std::map<std::string, ModulePtr>> {
          ++calls;
          // The stop condition rests on the modules passed in, which include those that earlier
          // rounds loaded. Without it the loader would hand out the same module each time it is
          // asked.
          if (current.count("lib.lirra") != 0) return std::map<std::string, ModulePtr>{};
          return std::map<std::string, ModulePtr>{{"lib.lirra", Parse("lib.lirra", "package lib\nf(x) := x + 1\n")}};
        });
  });
  EXPECT_FALSE(c->Failed()) << ErrorTexts(c->Errors)[0];
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(c->Modules.count("lib.lirra"), 1u);
  // Arity 1 shows that the loaded function entered the rule tree like a module given at the start.
  EXPECT_EQ(c->GetArity(*R("data.lib.f")), 1);

  // The loader's own message must appear in the compile error, and no other error may follow it.
  auto failing = CompileSources({{"a.lirra", "package a\nq := 1\n"}}, [&](Compiler& cc) {
    cc.WithModuleLoader(
        [](const std::map<std::string, ModulePtr>&) -> ostrel::Result<std::map<std::string, ModulePtr>> {
          return ostrel::Unexpected(ostrel::Error("bundle unreadable"));
        });
  });
  EXPECT_THAT(ErrorTexts(failing->Errors), ElementsAre("lirra_compile_error: bundle unreadable"));
}

util::Native JSONDoc(std::string_view text) {
  util::Native doc;
  EXPECT_THAT(util::UnmarshalJSON(text, &doc), IsOk());
  return doc;
}

// The input schema types the input document of every rule; one that does not load stops the run after
// its first stage with one error without a location, and PassesTypeCheckRules reports the same.
TEST(CompilerTypes, InputSchema) {
  // A schema for the whole input document is stored under the one-term reference `schema`, which
  // is the case R wraps a single name for.
  const Rc<Ref> schema_root = R("schema");
  auto ss = std::make_shared<SchemaSet>();
  ss->Put(*schema_root, JSONDoc(R"({"type": "object", "properties": {"a": {"type": "string"}}})"));
  // The schema makes input.a a string, so comparing it with the number 1 can never hold. Without a
  // schema the type of input.a would be unknown and the same rule would compile.
  auto c =
      CompileSources({{"m.lirra", "package p\nq if { input.a == 1 }\n"}}, [&](Compiler& cc) { cc.WithSchemas(ss); });
  ASSERT_EQ(c->Errors.size(), 1u);
  EXPECT_EQ(c->Errors[0]->Code, "lirra_type_error");
  EXPECT_THAT(c->Errors[0]->Message, HasSubstr("match error"));

  // A body checked against the compiled policy; the compiler is not changed.
  auto ok = CompileSources({{"m.lirra", "package p\nr := 1\n"}}, [&](Compiler& cc) { cc.WithSchemas(ss); });
  ASSERT_FALSE(ok->Failed()) << ErrorTexts(ok->Errors)[0];
  // ParseBody yields a result that holds a pointer, hence the two dereferences. The failing check
  // that follows must leave the compiler as it was, which the next line tests through Failed().
  EXPECT_TRUE(ok->PassesTypeCheck(**ParseBody("input.a = \"x\"")));
  EXPECT_FALSE(ok->PassesTypeCheck(**ParseBody("input.a = 1")));
  EXPECT_FALSE(ok->Failed());

  // The $ref points to a definition the document does not have. The document is valid JSON, so the
  // fault comes to light when the compiler turns the schema into a type.
  auto bad = std::make_shared<SchemaSet>();
  bad->Put(*schema_root, JSONDoc(R"({"type": "object", "properties": {"a": {"$ref": "#/definitions/missing"}}})"));
  std::string last;
  auto failed = CompileSources({{"m.lirra", "package p\nq := 1\n"}}, [&](Compiler& cc) {
    cc.WithSchemas(bad);
    // The stage list is computed before the loop adds its first hook, so hooks are attached to
    // real stages and not to other hooks. Each lambda copies its stage name, because the loop
    // variable is gone when the hook runs.
    for (const auto& stage : cc.StagesToRun()) {
      cc.WithStageAfter(stage, {"after " + stage, "", [&last, stage](Compiler*) {
                                  last = stage;
                                  return ErrorPtr();
                                }});
    }
  });
  ASSERT_EQ(failed->Errors.size(), 1u);
  EXPECT_EQ(failed->Errors[0]->Code, "lirra_type_error");
  EXPECT_EQ(failed->Errors[0]->Location, nullptr);
  EXPECT_EQ(last, "");  // the first stage ran, and the run stopped before its hook

  // A compiler that never ran Compile must load the schema in this call itself. The rule list is
  // empty, so the one error can come from the schema only.
  auto fresh = NewCompiler();
  fresh->WithSchemas(bad);
  Errors errs = fresh->PassesTypeCheckRules({});
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]->Message, failed->Errors[0]->Message);
  EXPECT_EQ(errs[0]->Location, nullptr);
}

// The rules that depend on a rule, directly or not, each once, the rule itself first.
TEST(CompilerTypes, DependentRuleRefs) {
  // The rule r depends on p twice, directly and through q, but may be listed once. The rule s
  // depends on nothing and must be missing.
  auto c = CompileSources({{"m.lirra", "package p\np := 1\nq := p + 1\nr := q + p\ns := 2\n"}});
  ASSERT_FALSE(c->Failed()) << ErrorTexts(c->Errors)[0];
  std::vector<std::string> refs;
  for (const auto& r : detail::CompilerAccess::dependentRuleRefs(*c, *R("data.p.p"))) {
    refs.push_back(r->String());
  }
  ASSERT_FALSE(refs.empty());
  EXPECT_EQ(refs[0], "data.p.p");
  // Only the first place is fixed, so the rest is sorted before the comparison while the rule
  // itself stays in front.
  std::sort(refs.begin() + 1, refs.end());
  EXPECT_THAT(refs, ElementsAre("data.p.p", "data.p.q", "data.p.r"));
}

// Rules that would define a data path that already holds stored data. The store is a set of joined
// paths; the callback records every path it is asked about.
TEST(CompilerPathConflicts, RulesOverStoredData) {
  // Together the modules define four paths: a/p, a/q/r, x/y/s and x/y/t. The dotted head q.r
  // counts as two path elements, and the leading `data` is not part of the path given to the
  // callback.
  const std::vector<std::pair<std::string, std::string>> srcs = {
      {"a.lirra", "package a\np := 1\nq.r := 2\n"},
      {"x.lirra", "package x.y\ns := 1\nt := 2\n"},
  };
  // `asked` is as important as `errors`: it shows that the roots limit which paths are looked up
  // at all, not just which conflicts are reported.
  struct Case {
    std::string note;
    std::vector<std::string> roots;
    std::set<std::string> stored;
    std::vector<std::string> errors;
    std::set<std::string> asked;
  };
  // With root x/y the stored a/p is neither asked about nor reported. An empty string among the
  // roots covers everything, whatever else is listed. The entry "fail" is no path but a mark that
  // makes the callback fail, and then each path asked about gives an error of its own.
  const Case cases[] = {
      {"nothing stored", {}, {}, {}, {"a/p", "a/q/r", "x/y/s", "x/y/t"}},
      {"a stored rule path",
       {},
       {"a/p"},
       {"a.lirra:2: lirra_compile_error: conflicting rule for data path a/p found"},
       {"a/p", "a/q/r", "x/y/s", "x/y/t"}},
      {"one root",
       {"x/y"},
       {"a/p", "x/y/t"},
       {"x.lirra:3: lirra_compile_error: conflicting rule for data path x/y/t found"},
       {"x/y/s", "x/y/t"}},
      {"a root no rule reaches", {"nowhere/at/all"}, {"a/p"}, {}, {}},
      {"the empty root means everything",
       {"x/y", ""},
       {"a/p"},
       {"a.lirra:2: lirra_compile_error: conflicting rule for data path a/p found"},
       {"a/p", "a/q/r", "x/y/s", "x/y/t"}},
      {"a failing store",
       {"x/y"},
       {"fail"},
       {"x.lirra:2: lirra_compile_error: conflict check for data path x/y/s: store unavailable",
        "x.lirra:3: lirra_compile_error: conflict check for data path x/y/t: store unavailable"},
       {"x/y/s", "x/y/t"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.note);
    std::set<std::string> asked;
    PathExistsFn exists = [&](const std::vector<std::string>& path) -> ostrel::Result<bool> {
      std::string joined;
      for (const auto& s : path) joined += (joined.empty() ? "" : "/") + s;
      // The path is recorded before the failure is returned, so the failing case still shows that
      // the check went on to the second path after the first had failed.
      asked.insert(joined);
      if (tc.stored.count("fail")) return ostrel::Unexpected(ostrel::Error("store unavailable"));
      return tc.stored.count(joined) != 0;
    };
    auto c = CompileSources(
        srcs, [&](Compiler& cc) { cc.WithPathConflictsCheck(exists).WithPathConflictsCheckRoots(tc.roots); });
    EXPECT_EQ(ErrorTexts(c->Errors), tc.errors);
    EXPECT_EQ(asked, tc.asked);
  }
  // A path that holds data is not searched below: rules under data.a are not asked about.
  std::set<std::string> asked;
  auto c =
      CompileSources({{"a.lirra", "package a\nb := 1\n"}, {"ab.lirra", "package a.b\nc := 1\n"}}, [&](Compiler& cc) {
        // Package a.b puts its rule c below the rule b of package a. The callback reports data for
        // paths of two elements, so a/b holds data and a/b/c must not be asked about. Only the
        // last element is recorded: a deeper question would add "c". The compile errors of this
        // clash are not looked at.
        cc.SetErrorLimit(0).WithPathConflictsCheck([&](const std::vector<std::string>& path) {
          asked.insert(path.back());
          return ostrel::Result<bool>(path.size() == 2);
        });
      });
  EXPECT_EQ(asked, (std::set<std::string>{"b"}));
}

// A module that states no language version takes the compiler's default; without a default the
// first stage that asks (CheckKeywordOverrides) stops the run, before the hook after it.
TEST(CompilerModules, ModuleWithoutVersion) {
  struct Case {
    LirraVersion default_version;
    std::vector<std::string> errors;
    std::string last_hook_run;
  };
  // Without a default the run ends with an error, and the last hook to run is the one after
  // RewriteRuleHeadRefs, the stage before the one that asks for the version. With kV1 or kV0V1 as
  // default the run reaches its last stage.
  const Case cases[] = {
      {LirraVersion::kUndefined,
       {"m.lirra:1: lirra_compile_error: cannot determine lirra version for module"},
       "RewriteRuleHeadRefs"},
      {LirraVersion::kV1, {}, "BuildRequiredCapabilities"},
      {LirraVersion::kV0V1, {}, "BuildRequiredCapabilities"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(String(tc.default_version));
    ModulePtr m = Parse("m.lirra", "package p\nq := 1\n");
    // Parsing filled in a version, so it is cleared by hand to get a module that states none.
    m->lirraVersion = LirraVersionSpan();
    std::string last;
    auto c = NewCompiler();
    c->WithDefaultLirraVersion(tc.default_version);
    for (const auto& stage : c->StagesToRun()) {
      c->WithStageAfter(stage, {"after " + stage, "", [&last, stage](Compiler*) {
                                  last = stage;
                                  return ErrorPtr();
                                }});
    }
    c->Compile({{"m.lirra", m}});
    EXPECT_EQ(ErrorTexts(c->Errors), tc.errors);
    EXPECT_EQ(last, tc.last_hook_run);
  }
}

// Reference type errors: the checker's report names the variables as written, and reporting them reads
// nothing freed (each case once crashed the compiler).
TEST(CompilerTypes, ReferenceErrors) {
  struct Case {
    std::string body;
    std::vector<std::string> errors;
  };
  // The expected texts carry the caret line, so the column matters. For the array in x.foo the
  // caret is under foo, since the array can be indexed but not by a string. For the string it is
  // under x, because a string cannot be indexed at all. The names printed are the written ones,
  // not __local0__.
  const Case kCases[] = {
      {"x := [1,2]; x.foo",
       {"m.lirra:2: lirra_type_error: undefined ref: x.foo\n\tx.foo\n\t  ^\n\t  have: \"foo\"\n\t  want (type): "
        "number"}},
      {"x := \"s\"; x.foo", {"m.lirra:2: lirra_type_error: undefined ref: x.foo\n\tx.foo\n\t^\n\thave: string"}},
      {"[1,2].foo",
       {"m.lirra:2: lirra_type_error: undefined ref: [1, 2].foo\n\t[1, 2].foo\n\t       ^\n\t       have: \"foo\"\n\t  "
        "     "
        "want (type): number"}},
      {"x := {\"a\":1}; x.b.c",
       {"m.lirra:2: lirra_type_error: undefined ref: x.b.c\n\tx.b.c\n\t  ^\n\t  have: \"b\"\n\t  want (one of): "
        "[\"a\"]"}},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.body);
    auto c = CompileSources({{"m.lirra", "package p\nr if { " + tc.body + " }\n"}});
    EXPECT_EQ(ErrorTexts(c->Errors), tc.errors);
  }

  const Rc<Ref> schema_root = R("schema");
  auto ss = std::make_shared<SchemaSet>();
  ss->Put(*schema_root,
          JSONDoc(R"({"type":"object","properties":{"user":{"type":"string"}},"additionalProperties":false})"));
  // The schema allows no properties besides user, so the misspelled input.usr is a type error, and
  // the message lists the known keys. A schema open to additional properties could not rule the
  // name out.
  auto c = CompileSources({{"m.lirra", "package p\nr if { input.usr == \"alice\" }\n"}},
                          [&](Compiler& cc) { cc.WithSchemas(ss); });
  EXPECT_THAT(
      ErrorTexts(c->Errors),
      ElementsAre("m.lirra:2: lirra_type_error: undefined ref: input.usr\n\tinput.usr\n\t      ^\n\t      have: "
                  "\"usr\"\n\t      want (one of): [\"user\"]"));
}

// A long chain of rules compiles: graph walks are iterative.
TEST(CompilerModules, LongDependencyChain) {
  // Rule r0 needs r1, r1 needs r2, and so on to r3000, which is true: a path of 3000 edges through
  // the graph.
  std::string src = "package p\n";
  for (int i = 0; i < 3000; ++i)
    src += ostrel::Format("r%d if { r%d }\n", static_cast<int64_t>(i), static_cast<int64_t>(i + 1));
  src += "r3000 := true\n";
  auto c = CompileSources({{"m.lirra", src}});
  EXPECT_FALSE(c->Failed()) << ErrorTexts(c->Errors)[0];
}

TEST(CompilerMetrics, StageTimersAndIndexCounter) {
  metrics::Registry reg;
  // The comprehension reads k from outside and can be indexed on it, so the index counter is set
  // as well as the stage timers.
  auto c = CompileSources({{"m.lirra",
                            "package p\n"
                            "f(k) := xs if {\n"
                            "  k = input.k\n"
                            "  xs := [x | x := input.xs[k]]\n"
                            "}\n"}},
                          [&](Compiler& cc) { cc.WithMetrics(&reg); });
  ASSERT_FALSE(c->Failed()) << ErrorTexts(c->Errors)[0];
  util::NativeMap all = reg.All();
  for (const char* key : {"timer_compile_stage_resolve_refs_ns", "timer_compile_state_check_unsafe_builtins_ns",
                          "timer_compile_stage_set_annotationset_ns", "timer_compile_stage_rebuild_indices_ns",
                          "counter_compile_stage_comprehension_index_build"}) {
    EXPECT_NE(all.Find(key), nullptr) << key;
  }
  // The total of 36 fits a timer for each of the 35 stages plus the one counter, so a stage added
  // to the plan needs a new number here.
  EXPECT_EQ(all.size(), 36u);
}

// The query compiler.

Body Query(std::string_view text) {
  // A query that does not parse is recorded as a failure and replaced by an empty body, so the
  // caller goes on and then fails with the empty query error too.
  auto b = ParseBody(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b ? **b : Body{};
}

// An empty list means that the query compiled. A list of compile errors gives one text each, and
// an error of another kind gives its bare message, so it cannot be mistaken for success.
std::vector<std::string> QueryErrors(const ostrel::Result<Body>& r) {
  if (r) return {};
  const Errors* errs = AsErrors(r.error());
  if (errs == nullptr) return {r.error().message()};
  return ErrorTexts(*errs);
}

// Runs fn on a thread with the given stack size.
void OnThreadWithStack(size_t stack_bytes, const std::function<void()>& fn) {
  // The failing ASSERT macros return from this helper only, not from the test that called it.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t th;
  // pthread_create passes a plain void pointer, hence the cast that drops const. The thread just
  // calls the function. It may borrow it from the caller because the join below waits until the
  // call has ended.
  auto* arg = const_cast<std::function<void()>*>(&fn);
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  (*static_cast<std::function<void()>*>(p))();
                  return nullptr;
                },
                arg),
            0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

// Nested("[", "1", "]", 2) gives "[[1]]". With n = 0 it returns the inner text alone.
std::string Nested(std::string_view open, std::string_view inner, std::string_view close, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += open;
  out += inner;
  for (int i = 0; i < n; ++i) out += close;
  return out;
}

// Whatever the parser accepts compiles, alike on every calling thread: the stages run on the engine's
// own stack, and the compiler and its trees are destroyed on the caller's small stack too.
TEST(CompilerModules, ParserLimitsCompileOnEveryThread) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's frames leave no room for this depth on the stack; the default and "
                  "address-sanitizer builds run it";
#endif
  // Nesting n - 1 levels keeps the values below within what the parser accepts, so a failure
  // points to the compiler and not to the parse.
  const int n = kDefaultMaxRecursionDepth;
  std::string chain = "1";
  // The loop adds kMaxTreeLevels - 11 operators to the first operand. A sum without parentheses
  // nests one level for each operator, so this comes close to the limit on tree levels without any
  // brackets in the source.
  for (int i = 1; i < kMaxTreeLevels - 10; ++i) chain += " + 1";
  std::string elses = "p := 0 if { false }";
  // An else hangs off the rule before it, so 5000 of them form a long chain of rules, a different
  // kind of depth from nested values.
  for (int i = 0; i < 5000; ++i) elses += " else := 1 if { false }";
  const std::vector<std::string> rules = {
      "q := " + Nested("[", "1", "]", n - 1),
      "q := " + Nested("{\"a\": ", "1", "}", n - 1),
      "q := " + Nested("{\"a\": ", "1", "}", 400),
      // The type checker takes bodies nested up to its own fixed bound (kMaxBodyDepth, 250).
      "q := " + Nested("[x | x := ", "1", "]", 200),
      "q := " + chain,
      "q if { x := " + chain + "; x > 0 }",
      elses,
  };
  // The calling threads get 256 KiB, 1 MiB and 8 MiB. The compiler object is a local of the
  // function that runs there, so its trees are also destroyed on that stack.
  for (size_t stack : {size_t{256} << 10, size_t{1} << 20, size_t{8} << 20}) {
    SCOPED_TRACE(stack);
    OnThreadWithStack(stack, [&] {
      for (const std::string& rule : rules) {
        SCOPED_TRACE(rule.substr(0, 40));
        auto c = CompileSources({{"m.lirra", "package p\n" + rule + "\n"}});
        // The text is cut because an error about one of these rules could repeat thousands of
        // nested brackets.
        EXPECT_FALSE(c->Failed()) << ErrorTexts(c->Errors)[0].substr(0, 200);
      }
      auto c = CompileSources({{"m.lirra", "package p\nq := 1\n"}});
      for (const std::string& query : {"x := " + chain, "x := " + Nested("[", "1", "]", n - 1)}) {
        auto body = ParseBody(query);
        ASSERT_TRUE(body.has_value()) << body.error().message().substr(0, 200);
        EXPECT_THAT(c->QueryCompiler()->Compile(**body), IsOk());
      }
    });
  }
}

// A tree deeper than any the parser returns (built by hand, or read from JSON) is refused with one
// error, never a stack overflow, by the compiler and the query compiler.
TEST(CompilerModules, DeepNestingIsRefused) {
  // Wraps the number 1 in `levels` arrays: deep(2) is [[1]]. With kMaxTreeLevels arrays, the
  // number inside and the nodes around them take the tree past the limit.
  auto deep = [](int levels) {
    TermPtr t = IntNumberTerm(1);
    for (int i = 0; i < levels; ++i) t = ArrayTerm({t});
    return t;
  };
  const std::string want = ostrel::Format("max nesting depth of %d levels exceeded", int64_t{kMaxTreeLevels});
  // The smallest of the stack sizes is used on purpose: a recursive walk over this tree before the
  // depth check would be likely to overflow it.
  OnThreadWithStack(size_t{256} << 10, [&] {
    auto m = Parse("m.lirra", "package p\nq := 1\n");
    ASSERT_NE(m, nullptr);
    // The deep value is set on the parsed head directly, which goes around the parser and its own
    // limit.
    m->Rules[0]->Head->Value = deep(kMaxTreeLevels);
    auto c = NewCompiler();
    c->Compile({{"m.lirra", m}});
    ASSERT_EQ(c->Errors.size(), 1u);
    EXPECT_EQ(c->Errors[0]->Message, want);
    EXPECT_EQ(c->Errors[0]->Code, "lirra_compile_error");

    auto ok = CompileSources({{"m.lirra", "package p\nq := 1\n"}});
    Body query = Query("x := 1");
    // The expression of a harmless query is replaced by a call of eq on x and the deep value. The
    // expression keeps its location, so the error starts with "1:1:", whereas in the module case
    // code and message are checked separately.
    query[0]->Terms = std::vector<TermPtr>{RefTerm({VarTerm("eq")}), VarTerm("x"), deep(kMaxTreeLevels)};
    EXPECT_THAT(QueryErrors(ok->QueryCompiler()->Compile(query)), ElementsAre("1:1: lirra_compile_error: " + want));
  });
}

TEST(QueryCompiler, EmptyQuery) {
  auto c = NewCompiler();
  c->Compile({});
  EXPECT_THAT(QueryErrors(c->QueryCompiler()->Compile(Body{})),
              ElementsAre("lirra_compile_error: empty query cannot be compiled"));
}

// Query errors have no file name, only row and column: "x0 = " is five characters long, so the
// reference starts at 1:6. The twelve carets cover data.p.allow, the part that resolves; its value
// is a boolean, into which foo cannot lead.
TEST(QueryCompiler, ReferenceErrors) {
  auto c = CompileSources({{"m.lirra", "package p\nallow := true\n"}});
  ASSERT_FALSE(c->Failed()) << ErrorTexts(c->Errors)[0];
  EXPECT_THAT(
      QueryErrors(c->QueryCompiler()->Compile(Query("x0 = data.p.allow.foo"))),
      ElementsAre("1:6: lirra_type_error: undefined ref: data.p.allow.foo\n\tdata.p.allow.foo\n\t^^^^^^^^^^^^\n\t"
                  "have: boolean"));
  EXPECT_THAT(QueryErrors(c->QueryCompiler()->Compile(Query("x := [1, 2]; x.foo"))),
              ElementsAre("1:14: lirra_type_error: undefined ref: x.foo\n\tx.foo\n\t  ^\n\t  have: \"foo\"\n\t  want "
                          "(type): number"));
}

TEST(QueryCompiler, RewrittenVarsAndStrictness) {
  auto c = CompileSources({{"m.lirra", "package p\nq := 1\n"}});
  auto qc = c->QueryCompiler();
  Body query = Query("x := 1; y := x");
  // The caller's body is compared by its text to show that the query compiler rewrites a copy.
  const std::string before = query.String();
  auto r = qc->Compile(query);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(query.String(), before);
  // The map leads from the generated name back to the written one. Names generated for queries
  // begin with __localq, those for modules with __local and a number, so the two cannot clash when
  // a query is evaluated together with the policy.
  EXPECT_EQ(qc->RewrittenVars().at("__localq0__"), "x");
  EXPECT_EQ(qc->RewrittenVars().at("__localq1__"), "y");
  // Strict mode for one query: the deprecated call is refused there only.
  auto strict = c->QueryCompiler();
  strict->WithStrict(true);
  EXPECT_THAT(QueryErrors(strict->Compile(Query("any([true])"))),
              ElementsAre("1:1: lirra_type_error: deprecated built-in function calls in expression: any"));
  EXPECT_THAT(c->QueryCompiler()->Compile(Query("any([true])")), IsOk());
}

// A hook gets the body as it stands after its stage and returns the body that the next step works
// on. The text seen here is already reordered: x = 5 comes first because y = x needs x to be
// bound. A hook under an unknown stage name is accepted but never runs.
TEST(QueryCompiler, HooksSeeTheStageResult) {
  auto c = CompileSources({{"m.lirra", "package p\n"}});
  auto qc = c->QueryCompiler();
  std::string seen;
  bool other_ran = false;
  qc->WithStageAfter("CheckSafety", {"look", "m",
                                     [&](QueryCompiler&, Body b) -> ostrel::Result<Body> {
                                       seen = b.String();
                                       return b;
                                     }})
      .WithStageAfter("NoSuchStage", {"never", "m", [&](QueryCompiler&, Body b) -> ostrel::Result<Body> {
                                        other_ran = true;
                                        return b;
                                      }});
  ASSERT_THAT(qc->Compile(Query("y = x; x = 5")), IsOk());
  EXPECT_EQ(seen, "x = 5; y = x");
  EXPECT_FALSE(other_ran);
}

// The limit set on the compiler also holds for its query compilers. With 2, the third undefined
// function is replaced by the limit message; with 0, all three are reported.
TEST(QueryCompiler, ErrorLimit) {
  for (int limit : {2, 0}) {
    SCOPED_TRACE(limit);
    auto c = CompileSources({{"m.lirra", "package p\n"}}, [&](Compiler& cc) { cc.SetErrorLimit(limit); });
    std::vector<std::string> errs = QueryErrors(c->QueryCompiler()->Compile(Query("a(1); b(2); c(3)")));
    if (limit == 2) {
      EXPECT_THAT(
          errs, ElementsAre("1:1: lirra_type_error: undefined function a",
                            "1:7: lirra_type_error: undefined function b", "lirra_compile_error: error limit reached"));
    } else {
      EXPECT_THAT(errs, ElementsAre("1:1: lirra_type_error: undefined function a",
                                    "1:7: lirra_type_error: undefined function b",
                                    "1:13: lirra_type_error: undefined function c"));
    }
  }
}

// The import gives the query the name u, which compiles to the full path data.lib.users. The
// context is the caller's object and must still hold its one import afterwards.
TEST(QueryCompiler, ContextImports) {
  auto c = CompileSources({{"m.lirra", "package lib\nusers := [1]\n"}});
  auto imports = ParseImports("import data.lib.users as u");
  ASSERT_TRUE(imports.has_value());
  QueryContext ctx;
  ctx.WithImports(*imports);
  auto qc = c->QueryCompiler();
  qc->WithContext(ctx);
  auto r = qc->Compile(Query("u[0] = 1"));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->String(), "data.lib.users[0] = 1");
  EXPECT_EQ(ctx.Imports.size(), 1u);
}

TEST(QueryCompiler, ComprehensionIndexFallsBackToTheModules) {
  const char* src =
      "package p\n"
      "f(k) := xs if {\n"
      "  k = input.k\n"
      "  xs := [x | x := input.xs[k]]\n"
      "}\n";
  // The same query is compiled in both evaluation modes. In EvalModeIR the stage that builds
  // comprehension indices is not part of the run, so no index may be found there.
  for (CompilerEvalMode mode : {CompilerEvalMode::EvalModeTopdown, CompilerEvalMode::EvalModeIR}) {
    auto c = CompileSources({{"m.lirra", src}}, [&](Compiler& cc) { cc.WithEvalMode(mode); });
    ASSERT_FALSE(c->Failed());
    auto qc = c->QueryCompiler();
    auto r = qc->Compile(Query("k := input.k; ys := [y | k = input.ks[_]; y := input.ys[k]]"));
    ASSERT_THAT(r, IsOk());
    // Indices are looked up by the address of the term, so the comprehension has to be found in
    // the compiled body; one from the parsed query would not match. The assignment became a call
    // of three terms, the operator, the variable and the comprehension, which is why index 2 is
    // read.
    const Term* comp = nullptr;
    for (const auto& e : *r) {
      const auto* call = e->CallTerms();
      if (call != nullptr && call->size() == 3 && (*call)[2]->get()->kind() == ValueKind::kArrayComprehension) {
        comp = (*call)[2].get();
      }
    }
    ASSERT_NE(comp, nullptr);
    const ComprehensionIndex* idx = qc->ComprehensionIndex(comp);
    if (mode == CompilerEvalMode::EvalModeTopdown) {
      ASSERT_NE(idx, nullptr);
      // The index key is the query's variable k under its generated name: k is the first variable
      // declared, so it is number 0.
      EXPECT_EQ(idx->String(), "<keys: [__localq0__]>");
    } else {
      EXPECT_EQ(idx, nullptr);
    }
  }
}

// Many query compilers over one compiled compiler at once: they only read it (run under tsan).
TEST(QueryCompiler, ConcurrentQueries) {
  auto c = CompileSources({{"m.lirra", "package p\nallow if { input.user == \"a\" }\nf(x) := x + 1\n"}});
  ASSERT_FALSE(c->Failed());
  // The threads only count failures, in an atomic, and the expectation is made once they have been
  // joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads start. Threads with
    // an even number query a rule and the others call a function, so two kinds of query run side
    // by side against the one compiler.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto qc = c->QueryCompiler();
        auto r = qc->Compile(Query(t % 2 == 0 ? "x0 = data.p.allow" : "y := data.p.f(1); count([y]) > 0"));
        if (!r) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Required capabilities.

std::string RequiredText(const Compiler& c) {
  // The lists are printed in the order in which the compiler holds them and are not sorted here,
  // so the cases also pin that order. An empty list leaves its label with nothing behind it, as in
  // "keywords: features:".
  std::string out = "builtins:";
  for (const auto& b : c.Required->Builtins) out += " " + b->Name;
  out += " keywords:";
  for (const auto& k : c.Required->FutureKeywords) out += " " + k;
  out += " features:";
  for (const auto& f : c.Required->Features) out += " " + f;
  return out;
}

TEST(CompilerCapabilities, Required) {
  struct Case {
    std::string note;
    std::vector<std::pair<std::string, std::string>> srcs;
    std::string want;
  };
  // An operator stays in the list after it was rewritten: x := 1 and x == 1 both end up as eq, yet
  // assign and equal are still required. In v1 modules, keywords such as `if` that belong to the
  // language are not listed, so importing all keywords leaves and, not and or. The file name
  // prefix picks the version of each module.
  const Case cases[] = {
      {"v1 module",
       {{"m.lirra", "package p\nq if { count(input.xs) > 1 }\n"}},
       "builtins: count eq gt keywords: features: lirra_v1"},
      {"assignments and comparisons",
       {{"m.lirra", "package p\nq if { x := 1; x == 1 }\n"}},
       "builtins: assign eq equal keywords: features: lirra_v1"},
      {"v0 module importing one keyword",
       {{"v0_m.lirra", "package p\nimport future.keywords.in\nq { 1 in [1] }\n"}},
       "builtins: internal.member_2 keywords: in features:"},
      {"v0 module importing every keyword",
       {{"v0_m.lirra", "package p\nimport future.keywords\nq if { true }\n"}},
       "builtins: keywords: and contains every if in not or features:"},
      {"v1 module importing keywords",
       {{"m.lirra", "package p\nimport future.keywords.if\nimport future.keywords\nq := 1\n"}},
       "builtins: keywords: and not or features: lirra_v1"},
      {"v0 module importing lirra.v1",
       {{"v0_m.lirra", "package p\nimport lirra.v1\nq := 1\n"}},
       "builtins: keywords: features: lirra_v1_import"},
      {"v1 module importing lirra.v2",
       {{"m.lirra", "package p\nimport lirra.v2\nq := 1\n"}},
       "builtins: keywords: features: lirra_v1 lirra_v2_import"},
      {"v0 head references",
       {{"v0_m.lirra", "package p\na.b.c = 1 { true }\nd.e[x] = 1 { x := 1 }\nf.g = 1 { true }\n"}},
       "builtins: assign eq keywords: features: rule_head_ref_string_prefixes rule_head_refs"},
      {"template strings",
       {{"v2_m.lirra", "package p\nq := $\"{input.x}\" if { true }\n"}},
       "builtins: eq internal.template_string keywords: features: lirra_v2 template_strings"},
      {"print calls", {{"m.lirra", "package p\nq if { print(1) }\n"}}, "builtins: print keywords: features: lirra_v1"},
      {"calls only in nested bodies",
       {{"m.lirra",
         "package p\nq if { every x in input.xs { startswith(x, \"a\") } }\nr if { not { lower(input.a) } }\n"}},
       "builtins: eq lower startswith keywords: features: lirra_v1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.note);
    auto c = CompileSources(tc.srcs);
    ASSERT_FALSE(c->Failed()) << ErrorTexts(c->Errors)[0];
    EXPECT_EQ(RequiredText(*c), tc.want);
  }
}

// A custom built-in whose declaration has both a variadic tail and a result cannot be reduced to its
// minimal form; the compile fails with an internal error instead of stopping the process.
TEST(CompilerCapabilities, NonVoidVariadicCustomBuiltinFailsTheCompile) {
  // The declaration has no fixed arguments, a string result and a variadic tail of any type. A
  // call without arguments is therefore well typed, and the compile gets as far as working out the
  // required capabilities.
  auto b = std::make_shared<Builtin>();
  b->Name = "custom.join";
  b->Decl = std::make_shared<types::Function>(std::vector<types::TypePtr>{}, types::StringType(), types::AnyType());
  auto c = CompileSources({{"m.lirra", "package p\nq if { custom.join() }\n"}}, [&](Compiler& cc) {
    cc.WithBuiltins({{"custom.join", b}});
  });
  EXPECT_THAT(ErrorTexts(c->Errors),
              ElementsAre("lirra_compile_error: internal compiler error: custom.join: illegal value: non-void "
                          "variadic functions not supported"));
}

// Comprehension indices and their reasons.

TEST(CompilerComprehensionIndex, KeysAndReasons) {
  // The debug callback collects the lines. Each rule stands on a source line of its own, from 2
  // for `a` to 9 for h, so the line number in a message tells which rule it is about.
  std::vector<std::string> lines;
  auto c = CompileSources({{"m.lirra",
                            "package p\n"
                            "a(k) := xs if { xs := [x | k = input.ks[_]; x := input.xs[k]] }\n"
                            "b(k) := xs if { w := input.w; xs := [x | k = input.ks[_]; x := input.xs[w][k]] }\n"
                            "c(k) := xs if { xs := [x | x := input.xs[k]] }\n"
                            "d(k) := xs if { xs := [x | x := input.xs[_]] }\n"
                            "e(k) := xs if { xs := [x | k = input.ks[_]; x := [z | z := k]] }\n"
                            "f(k) := xs if { y := input.y; xs := [x | k = input.ks[_]; x := y] }\n"
                            "g(k) := xs if { xs := input.xs; xs == [x | k = input.ks[_]; x := input.xs[k]] }\n"
                            "h(k) := xs if { xs := input.xs; not xs = [x | k = input.ks[_]; x := input.xs[k]] }\n"}},
                          [&](Compiler& cc) { cc.WithDebug([&](std::string_view l) { lines.emplace_back(l); }); });
  // The compile must succeed even where no index can be built: the messages are reasons, not
  // errors. Eight lines come from eight rules, but not one each: e gives two, the second about its
  // inner comprehension, and h gives none.
  ASSERT_FALSE(c->Failed()) << ErrorTexts(c->Errors)[0];
  // A comparison (g) has become a unification by now and is indexed; a negation (h) is passed over silently.
  EXPECT_THAT(lines, ElementsAre("m.lirra:2: comprehension index: built with keys: [k]",
                                 "m.lirra:3: comprehension index: output vars intersect candidates",
                                 "m.lirra:4: comprehension index: output vars intersect candidates",
                                 "m.lirra:5: comprehension index: no index vars",
                                 "m.lirra:6: comprehension index: nested comprehensions close over candidates",
                                 "m.lirra:6: comprehension index: unsafe vars: [__local13__ __local14__]",
                                 "m.lirra:7: comprehension index: unsafe vars: [__local18__ __local19__]",
                                 "m.lirra:8: comprehension index: built with keys: [k]"));
}

// METADATA comments of modules parsed without them are read only when a policy asks for its metadata.

TEST(CompilerMetadata, BlocksParsedOnDemand) {
  // The value of lirra.metadata.rule() has to come from the comment block above the rule, so this
  // policy cannot be compiled rightly without reading the block.
  const std::string src =
      "package p\n"
      "# METADATA\n"
      "# title: Q\n"
      "q := x if { x := lirra.metadata.rule() }\n";
  for (bool calls : {true, false}) {
    SCOPED_TRACE(calls ? "with a metadata call" : "without one");
    // The options are left at their defaults, and the helper Parse is not used because it turns
    // annotation processing on. The check below confirms that the parsed module starts without
    // annotations.
    ParserOptions opts;
    auto m = ParseModuleWithOpts("m.lirra", calls ? src : "package p\n# METADATA\n# title: Q\nq := 1\n", opts);
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE((*m)->Annotations.empty());
    auto c = NewCompiler();
    c->WithOnlyStagesUpTo("RewriteLirraMetadataCalls");
    c->Compile({{"m.lirra", *m}});
    ASSERT_FALSE(c->Failed()) << ErrorTexts(c->Errors)[0];
    const Module& out = *c->Modules.at("m.lirra");
    // The compiled module has its one annotation when the policy calls for metadata and none
    // otherwise, which shows that the blocks were not read needlessly.
    EXPECT_EQ(out.Annotations.size(), calls ? 1u : 0u);
    if (calls) {
      EXPECT_THAT(String(*out.Rules[0]), HasSubstr("= {\"scope\": \"rule\", \"title\": \"Q\"}"));
    }
  }
}

// Faults in a literal reading of the system's rules, mended.

TEST(CompilerFaults, NegatedTrueBodyIsKeptWhenAHeadTermMoves) {
  // Only a plain `true` stands in for an empty body; a negated one or one with modifiers is kept.
  struct Case {
    std::string_view source, want;
  };
  // In all three cases input.x moves from the head into the body as __local0__ = input.x. In the
  // last, the plain `true` gives way to the new expression; in the first two it stays in front of
  // it, since `not true` is false and the `with` would otherwise be lost.
  const Case kCases[] = {
      {"package p\np := input.x if { not true }\n", "p := __local0__ if { not true; __local0__ = input.x }"},
      {"package p\np := input.x if { true with input.y as 1 }\n",
       "p := __local0__ if { true with input.y as 1; __local0__ = input.x }"},
      {"package p\np := input.x if { true }\n", "p := __local0__ if { __local0__ = input.x }"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.source);
    auto c = CompileSources({{"m.lirra", std::string(k.source)}},
                            [](Compiler& cc) { cc.WithOnlyStagesUpTo("RewriteRefsInHead"); });
    ASSERT_FALSE(c->Failed());
    EXPECT_EQ(String(*c->Modules.at("m.lirra")->Rules[0]), k.want);
  }
}

TEST(CompilerFaults, TemplateStringPartsKeepTheirModifiers) {
  // r always has a value and x is a variable: without modifiers such parts stand as one-element sets;
  // with modifiers they take the comprehension form, which carries the modifiers.
  auto c = CompileSources({{"v2_m.lirra",
                            "package p\nr := 1\n"
                            "q := $\"{r} {r with input.x as 1} {x} {x with input.x as 2}\" if { x := input.y }\n"}},
                          [](Compiler& cc) { cc.WithOnlyStagesUpTo("RewriteTemplateStrings"); });
  // The rule wanted is the second of the module, after r. The run stops right after the template
  // rewriting, so the parts are seen in the form that this stage gives them.
  ASSERT_FALSE(c->Failed()) << ErrorTexts(c->Errors)[0];
  const std::string q = String(*c->Modules.at("v2_m.lirra")->Rules[1]);
  EXPECT_THAT(q, HasSubstr("[{data.p.r}, \" \", {__local1__ | __local1__ = data.p.r with input.x as 1}, \" \", "
                           "{__local0__}, \" \", {__local2__ | __local2__ = __local0__ with input.x as 2}]"));
}

// Comprehensions nested n deep, array and set comprehensions taking turns, with a template string at
// the innermost level or without one.
std::string NestedComprehensions(int n, bool templated) {
  // Built from the inside out, with arrays at even steps and sets at odd ones: n = 2 without a
  // template gives "{y | y := [y | y := 1]}". The same name y at each level is a new variable in
  // each body.
  std::string t = templated ? "$\"{input.a}\"" : "1";
  for (int i = 0; i < n; ++i) t = (i % 2 == 0 ? "[y | y := " : "{y | y := ") + t + (i % 2 == 0 ? "]" : "}");
  return t;
}

// The work of compiling grows with the size of the policy, not with two to the nesting depth: every
// stage visits a nested body once. The work is the number of nodes the tree walks enter, counted on
// this thread, where the compile runs.
TEST(CompilerFaults, NestedComprehensionsCompileInLinearWork) {
  // Returns the number of nodes entered while one source is parsed and compiled. The two paths,
  // module and query, are measured separately because the query compiler has stages of its own.
  auto visits = [](int depth, bool query, bool templated) -> uint64_t {
    uint64_t n = 0;
    // The whole measurement runs with the engine's stack size and 4 MiB to spare, so the compile
    // has the room it needs without changing to another stack or thread, where its visits would be
    // missing from this count.
    bool ran = ostrel::RunWithStack(EngineStackBytes() + (size_t{4} << 20), [&] {
      // The counter is never reset, so the work is the difference between two readings.
      uint64_t before = WalkVisitsForTesting();
      const std::string value = NestedComprehensions(depth, templated);
      if (query) {
        auto c = NewCompiler();
        // The policy is empty and offers no module to take a version from, so the default is set
        // to v2, the version the query with its template string is parsed in.
        c->WithDefaultLirraVersion(LirraVersion::kV2);
        c->Compile({});
        ParserOptions opts;
        opts.lirraVersion = LirraVersion::kV2;
        auto body = ParseBodyWithOpts("x := " + value, opts);
        ASSERT_TRUE(body.has_value()) << body.error().message();
        auto compiled = c->QueryCompiler()->Compile(**body);
        EXPECT_TRUE(compiled.has_value()) << depth << (compiled ? "" : compiled.error().message());
      } else {
        auto c = CompileSources({{"v2_m.lirra", "package p\nx := " + value + "\n"}});
        EXPECT_FALSE(c->Failed()) << depth << ErrorTexts(c->Errors)[0];
      }
      n = WalkVisitsForTesting() - before;
    });
    EXPECT_TRUE(ran);
    return n;
  };
  for (bool query : {true, false}) {
    for (bool templated : {false, true}) {
      SCOPED_TRACE(std::string(query ? "query" : "module") + (templated ? " with a template string" : ""));
      // Twice the depth is about twice the work; a generous bound that doubling per level breaks at
      // once (depth 40 is compiled only when depth 20 kept to it).
      const uint64_t at10 = visits(10, query, templated);
      const uint64_t at20 = visits(20, query, templated);
      // With doubling at each level, ten more levels would multiply the work by 1024, far beyond
      // the factor 3 allowed. This check ends the test on failure, so depth 40, which would then
      // never finish, is not started.
      ASSERT_LT(at20, 3 * at10);
      const uint64_t at40 = visits(40, query, templated);
      EXPECT_LT(at40, 3 * at20);
      // The ratios alone would accept a large constant cost per level, so the work at depth 40
      // also has a fixed upper bound.
      EXPECT_LT(at40, uint64_t{200000});
    }
  }
}

// A head with neither key nor value is never made by the parser; a caller that builds one gets an
// internal compile error, not a stopped process.
TEST(CompilerFaults, HeadWithoutKeyOrValueIsAnInternalError) {
  // The fields are cleared on the parsed module, as no source text leads to such a head. The error
  // has no location and reads as an internal one, and the compiler object stays usable for reading
  // its errors.
  ModulePtr m = Parse("m.lirra", "package p\nq := 1\n");
  m->Rules[0]->Head->Value = nullptr;
  m->Rules[0]->Head->Key = nullptr;
  auto c = NewCompiler();
  c->Compile({{"m.lirra", m}});
  EXPECT_THAT(ErrorTexts(c->Errors), ElementsAre("lirra_compile_error: internal compiler error: unreachable"));
}

TEST(CompilerFaults, ResolvedReferencesKeepTheLocationsOfTheirUses) {
  auto c = CompileSources({{"m.lirra", "package p\nr := 1\nq if {\n  r == 1\n  r == 1\n}\n"}},
                          [](Compiler& cc) { cc.WithOnlyStagesUpTo("ResolveRefs"); });
  const Rule& q = *c->Modules.at("m.lirra")->Rules[1];
  ASSERT_EQ(q.Body.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // Index 1 is the left operand of the comparison, as the operator stands at 0.
    const TermPtr& lhs = (*q.Body[i]->CallTerms())[1];
    const auto* ref = lhs->get()->As<Ref>();
    ASSERT_NE(ref, nullptr);
    for (const auto& t : ref->terms()) EXPECT_EQ(t->Loc()->Row, 4 + i);
  }
}

// Every equality of every compiled rule reads one shared reference to the operator, each through a term
// of its own; a rewrite of one compiled module reaches neither the shared reference nor other modules.
TEST(CompilerFaults, EqualitiesShareAnOperatorNoRewriteChanges) {
  // Three equalities in two rules give three operators. Compiling the same source twice tests the
  // sharing both within a module and across compilers.
  const std::string src = "package p\nq if { input.x == 1 }\nr if { input.y == \"a\"; input.z == [1] }\n";
  auto a = CompileSources({{"m.lirra", src}});
  auto b = CompileSources({{"m.lirra", src}});
  ASSERT_FALSE(a->Failed());
  ASSERT_FALSE(b->Failed());
  // The terms are returned as owning pointers, so the lists taken before the renaming below stay
  // valid and still show what each module held at that time.
  auto operators = [](const Compiler& c) {
    std::vector<TermPtr> out;
    for (const auto& rule : c.Modules.at("m.lirra")->Rules) {
      for (const auto& e : rule->Body) out.push_back((*e->CallTerms())[0]);
    }
    return out;
  };
  const std::vector<TermPtr> ops_a = operators(*a);
  const std::vector<TermPtr> ops_b = operators(*b);
  ASSERT_EQ(ops_a.size(), 3u);
  ASSERT_EQ(ops_b.size(), 3u);
  // The value behind the operator terms must be the same object in both compilers, while the terms
  // holding it must differ. A term carries the location of its own use and may be changed in
  // place, so sharing it would join the modules together.
  for (size_t i = 0; i < ops_a.size(); ++i) {
    EXPECT_EQ(ops_a[i]->String(), "eq");
    EXPECT_EQ(ops_a[i]->get(), ops_a[0]->get());
    EXPECT_EQ(ops_b[i]->get(), ops_a[0]->get());
    EXPECT_NE(ops_b[i].get(), ops_a[i].get());
  }
  // Renaming the operator's variable in one module rebuilds that module's references only.
  auto renamed = TransformVars(AnyNode(a->Modules.at("m.lirra")), [](const Rc<Var>& v) -> ostrel::Result<ValuePtr> {
    // Any variable called eq is replaced, which hits the shared operator if the rewrite works in
    // place. The operators of the first module are read afresh afterwards; the second module and a
    // later compile must still say eq.
    if (v->name() == "eq") return ValuePtr(Var::New("renamed"));
    return ValuePtr(v);
  });
  ASSERT_TRUE(renamed) << renamed.error().message();
  for (const auto& t : operators(*a)) EXPECT_EQ(t->String(), "renamed");
  for (const auto& t : ops_b) EXPECT_EQ(t->String(), "eq");
  auto c = CompileSources({{"m.lirra", src}});
  for (const auto& t : operators(*c)) EXPECT_EQ(t->String(), "eq");
  // Each answer is unchanged by the sharing.
  EXPECT_EQ(b->Modules.at("m.lirra")->Rules[1]->Body.String(), "input.y = \"a\"; input.z = [1]");
}

// The corpus: small policies with their compiled form or their errors.

struct CorpusCase {
  // One entry of a corpus file. The optional fields are compared only when given. The two error
  // lists are always compared, so an entry that names no errors expects a clean compile.
  std::string file;
  std::string note;
  // Pairs of file name and source, in the form CompileSources takes, so the prefixes "v0_" and
  // "v2_" choose the language version here too.
  std::vector<std::pair<std::string, std::string>> modules;
  // Kept as the raw node: Configure reads the compiler's options from it, while query_package and
  // query_print are read by the test when it sets up the query compiler.
  YAML::Node options;
  std::optional<std::string> want;
  std::vector<std::string> errors;
  std::optional<std::string> query;
  std::optional<std::string> want_query;
  std::vector<std::string> query_errors;
};

// A key missing from the file gives an undefined node, which reads as an empty list.
std::vector<std::string> Strings(const YAML::Node& n) {
  std::vector<std::string> out;
  if (!n) return out;
  for (const auto& x : n) out.push_back(x.as<std::string>());
  return out;
}

std::vector<CorpusCase> LoadCorpus() {
  std::vector<CorpusCase> out;
  std::vector<std::filesystem::path> files;
  const std::string dir = SrcDir() + "/testdata/compiler";
  // A missing directory is recorded as a failure and gives an empty list, which the test then
  // refuses as well, so misplaced data cannot pass as a corpus without faults.
  if (!std::filesystem::is_directory(dir)) {
    ADD_FAILURE() << "test data not found at " << dir;
    return out;
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".yaml") files.push_back(entry.path());
  }
  // A directory is listed in no fixed order, so the files are sorted to run the cases in the same
  // order on each machine.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    YAML::Node doc = YAML::LoadFile(f.string());
    for (const auto& n : doc) {
      CorpusCase c;
      c.file = f.filename().string();
      c.note = n["note"].as<std::string>();
      // A lone `module` is always named m.lirra and so parses as v1. A case in another version has
      // to use `modules`, where it can give the name a version prefix.
      if (n["module"]) c.modules.emplace_back("m.lirra", n["module"].as<std::string>());
      if (n["modules"]) {
        for (const auto& m : n["modules"])
          c.modules.emplace_back(m.first.as<std::string>(), m.second.as<std::string>());
      }
      if (n["options"]) c.options = n["options"];
      if (n["want"]) c.want = n["want"].as<std::string>();
      c.errors = Strings(n["errors"]);
      if (n["query"]) c.query = n["query"].as<std::string>();
      if (n["want_query"]) c.want_query = n["want_query"].as<std::string>();
      c.query_errors = Strings(n["query_errors"]);
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Touches only the settings that the case names and leaves the rest at the compiler's defaults. It
// runs as the configure step of CompileSources, before the stages.
void Configure(Compiler& c, const YAML::Node& o) {
  if (!o) return;
  if (o["strict"]) c.WithStrict(o["strict"].as<bool>());
  if (o["print"]) c.WithEnablePrintStatements(o["print"].as<bool>());
  if (o["error_limit"]) c.SetErrorLimit(o["error_limit"].as<int>());
  if (o["up_to"]) c.WithOnlyStagesUpTo(o["up_to"].as<std::string>());
  if (o["rewrite_test_rules"]) c.WithRewriteTestRules(o["rewrite_test_rules"].as<bool>());
  if (o["allow_undefined"]) c.WithAllowUndefinedFunctionCalls(o["allow_undefined"].as<bool>());
  // The version is written in the corpus as the number of the enum value, so renumbering the enum
  // would change what these cases mean.
  if (o["default_version"]) c.WithDefaultLirraVersion(static_cast<LirraVersion>(o["default_version"].as<int>()));
  // Either option needs a complete set of capabilities to start from. Built-ins are removed from
  // this version's set by name, while `features` replaces the list as a whole, so a case must
  // write out each feature it wants to keep.
  if (o["without_builtins"] || o["features"]) {
    auto caps = std::make_shared<Capabilities>(CapabilitiesForThisVersion());
    for (const auto& name : Strings(o["without_builtins"])) {
      std::erase_if(caps->Builtins, [&](const BuiltinPtr& b) { return b->Name == name; });
    }
    if (o["features"]) caps->Features = Strings(o["features"]);
    c.WithCapabilities(std::move(caps));
  }
  if (o["unsafe"]) {
    std::set<std::string> names;
    for (const auto& x : Strings(o["unsafe"])) names.insert(x);
    c.WithUnsafeBuiltins(names);
  }
}

TEST(CompilerCorpus, Cases) {
  std::vector<CorpusCase> cases = LoadCorpus();
  ASSERT_FALSE(cases.empty());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file + ": " + tc.note);
    auto c = CompileSources(tc.modules, [&](Compiler& cc) { Configure(cc, tc.options); });
    // Errors are compared even when the case also states a compiled form, in the order in which
    // the compiler reports them.
    EXPECT_EQ(ErrorTexts(c->Errors), tc.errors);
    if (tc.want) {
      EXPECT_EQ(ModuleTexts(*c), *tc.want);
    }
    // The query part runs even when the policy had expected errors, so a case can pin what a query
    // does on a failed compiler.
    if (!tc.query) continue;
    auto body = ParseBody(*tc.query);
    ASSERT_TRUE(body.has_value()) << body.error().message();
    auto qc = c->QueryCompiler();
    // The package gives the names in the query their context, as if it stood inside that package.
    // The option holds the path alone, so the keyword is put in front to make a clause that
    // parses.
    if (tc.options && tc.options["query_package"]) {
      auto pkg = ParsePackage("package " + tc.options["query_package"].as<std::string>());
      ASSERT_TRUE(pkg.has_value());
      qc->WithContext(QueryContext().WithPackage(*pkg));
    }
    if (tc.options && tc.options["query_print"]) qc->WithEnablePrintStatements(true);
    auto compiled = qc->Compile(**body);
    // A failing query must carry a list of compile errors; an error of another kind ends the test.
    // After the comparison the case is done, as there is no compiled body to look at.
    if (!compiled) {
      const Errors* errs = AsErrors(compiled.error());
      ASSERT_NE(errs, nullptr) << compiled.error().message();
      EXPECT_EQ(ErrorTexts(*errs), tc.query_errors);
      continue;
    }
    // Reached when the query compiled, so a case that expected query errors fails here instead of
    // passing unnoticed.
    EXPECT_THAT(tc.query_errors, ::testing::IsEmpty());
    if (tc.want_query) {
      EXPECT_EQ(compiled->String(), *tc.want_query);
    }
  }
}

// The compiler runs on every module of the parser's round-trip corpus without internal faults.
TEST(CompilerCorpus, ParserCorpus) {
  // These files were written for the parser and have no expected compiler output. Ordinary compile
  // errors are therefore accepted, and only a message about an internal error counts as a failure.
  std::vector<std::pair<std::string, std::string>> srcs;
  const std::string dir = SrcDir() + "/testdata/parser";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "test data not found at " << dir;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".lirra") continue;
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    srcs.emplace_back(entry.path().filename().string(), ss.str());
  }
  ASSERT_FALSE(srcs.empty());
  // Each file is compiled alone, so rules of different files cannot clash and a failure names one
  // file. Strict mode reports more, so both modes are run.
  for (const auto& src : srcs) {
    SCOPED_TRACE(src.first);
    for (bool strict : {false, true}) {
      // The error limit is lifted because a run stopped at the limit would never reach the later
      // stages, and an internal error there would go unseen.
      auto c = CompileSources({src}, [&](Compiler& cc) { cc.WithStrict(strict).SetErrorLimit(0); });
      for (const auto& e : c->Errors) EXPECT_THAT(e->Message, ::testing::Not(HasSubstr("internal compiler error")));
    }
  }
}

}  // namespace
}  // namespace pexo::ast
