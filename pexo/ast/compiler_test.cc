// Tests of the policy compiler: the stage plan and error recording, the corpus of small policies with
// their compiled form or errors (testdata/compiler), lookups, the query compiler, and the parser's corpus.
#include "pexo/ast/compile.h"

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/ast/graph.h"
#include "pexo/ast/module_tree.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/metrics/metrics.h"

namespace pexo::ast {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string SrcDir() {
  const char* d = std::getenv("OSTREL_TEST_SRCDIR");
  return d != nullptr ? d : ".";
}

LirraVersion VersionOfName(std::string_view name) {
  if (name.rfind("v0_", 0) == 0) return LirraVersion::kV0;
  if (name.rfind("v2_", 0) == 0) return LirraVersion::kV2;
  return LirraVersion::kV1;
}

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
  std::map<std::string, ModulePtr> mods;
  for (const auto& [name, text] : srcs) mods[name] = Parse(name, text, VersionOfName(name));
  auto c = NewCompiler();
  if (configure) configure(*c);
  c->Compile(mods);
  return c;
}

// Stage plan and error recording.

TEST(CompilerPlan, StagesInTableOrder) {
  auto c = NewCompiler();
  std::vector<std::string> stages = c->StagesToRun();
  ASSERT_EQ(stages.size(), 35u);
  EXPECT_EQ(stages.front(), "ResolveRefs");
  EXPECT_EQ(stages[5], "CheckDuplicateImports");
  EXPECT_EQ(stages[17], "SetGraph");
  EXPECT_EQ(stages.back(), "BuildRequiredCapabilities");
}

TEST(CompilerPlan, SkipsAndHooks) {
  struct Case {
    std::string name;
    std::function<void(Compiler&)> configure;
    size_t want_size;
    std::string want_last;
  };
  auto hook = [](std::string name) { return CompilerStageDefinition{std::move(name), "m", [](Compiler*) { return nullptr; }}; };
  const Case cases[] = {
      {"up to SetRuleTree", [](Compiler& c) { c.WithOnlyStagesUpTo("SetRuleTree"); }, 9, "SetRuleTree"},
      {"up to unknown", [](Compiler& c) { c.WithOnlyStagesUpTo("NoSuchStage"); }, 35, "BuildRequiredCapabilities"},
      {"up to the last", [](Compiler& c) { c.WithOnlyStagesUpTo("BuildRequiredCapabilities"); }, 35,
       "BuildRequiredCapabilities"},
      {"skipped stage drops its hooks",
       [&](Compiler& c) {
         c.WithStageAfter("SetRuleTree", hook("h1")).WithSkipStages({"SetRuleTree"});
       },
       34, "BuildRequiredCapabilities"},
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
  auto c = NewCompiler();
  c->WithStageAfter("SetRuleTree", hook("h1")).WithStageAfter("SetRuleTree", hook("h2")).WithSkipStages({"h1"});
  std::vector<std::string> stages = c->StagesToRun();
  EXPECT_EQ(stages[9], "h2");
  EXPECT_EQ(stages[10], "RewriteLocalVars");
}

TEST(CompilerPlan, ModeAndUndefinedFunctionSkips) {
  auto c = NewCompiler();
  c->WithEvalMode(CompilerEvalMode::EvalModeIR).WithAllowUndefinedFunctionCalls(true);
  c->Compile({});
  std::vector<std::string> stages = c->StagesToRun();
  EXPECT_EQ(stages.size(), 31u);
  for (const char* s : {"BuildRuleIndices", "BuildComprehensionIndices", "CheckUndefinedFuncs", "CheckSafetyRuleBodies"}) {
    EXPECT_EQ(std::count(stages.begin(), stages.end(), s), 0) << s;
  }
}

ErrorPtr HookErr(int i) { return NewError(kCompileErr, nullptr, "hook error %d", static_cast<int64_t>(i)); }

TEST(CompilerErrors, HooksRunInOrderAndStopTheRun) {
  std::vector<std::string> ran;
  auto c = NewCompiler();
  c->WithStageAfter("CheckTypes", {"first", "m1", [&](Compiler*) {
                                     ran.push_back("first");
                                     return HookErr(1);
                                   }})
      .WithStageAfter("CheckTypes", {"second", "m2", [&](Compiler*) {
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
  struct Case {
    std::string name;
    int limit;
    std::string src;
    std::vector<std::string> want;
    bool later_runs;
  };
  const Case cases[] = {
      {"limit reached in one stage", 10, twelve,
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
      {"limit reached across stages", 3, two_and_two,
       {"m.lirra:2: lirra_compile_error: unused argument a. (hint: use _ (wildcard variable) instead)",
        "m.lirra:2: lirra_compile_error: unused argument b. (hint: use _ (wildcard variable) instead)",
        "m.lirra:4: lirra_type_error: unsafe built-in function calls in expression: http.send",
        "lirra_compile_error: error limit reached"},
       false},
      {"no limit", 0, two_and_two,
       {"m.lirra:2: lirra_compile_error: unused argument a. (hint: use _ (wildcard variable) instead)",
        "m.lirra:2: lirra_compile_error: unused argument b. (hint: use _ (wildcard variable) instead)",
        "m.lirra:4: lirra_type_error: unsafe built-in function calls in expression: http.send",
        "m.lirra:5: lirra_type_error: unsafe built-in function calls in expression: http.send"},
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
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

// The corpus: small policies with their compiled form or their errors.

struct CorpusCase {
  std::string file;
  std::string note;
  std::vector<std::pair<std::string, std::string>> modules;
  YAML::Node options;
  std::optional<std::string> want;
  std::vector<std::string> errors;
  std::optional<std::string> query;
  std::optional<std::string> want_query;
  std::vector<std::string> query_errors;
};

std::vector<std::string> Strings(const YAML::Node& n) {
  std::vector<std::string> out;
  if (!n) return out;
  for (const auto& x : n) out.push_back(x.as<std::string>());
  return out;
}

std::vector<CorpusCase> LoadCorpus() {
  std::vector<CorpusCase> out;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(SrcDir() + "/testdata/compiler")) {
    if (entry.path().extension() == ".yaml") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    YAML::Node doc = YAML::LoadFile(f.string());
    for (const auto& n : doc) {
      CorpusCase c;
      c.file = f.filename().string();
      c.note = n["note"].as<std::string>();
      if (n["module"]) c.modules.emplace_back("m.lirra", n["module"].as<std::string>());
      if (n["modules"]) {
        for (const auto& m : n["modules"]) c.modules.emplace_back(m.first.as<std::string>(), m.second.as<std::string>());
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

void Configure(Compiler& c, const YAML::Node& o) {
  if (!o) return;
  if (o["strict"]) c.WithStrict(o["strict"].as<bool>());
  if (o["print"]) c.WithEnablePrintStatements(o["print"].as<bool>());
  if (o["error_limit"]) c.SetErrorLimit(o["error_limit"].as<int>());
  if (o["up_to"]) c.WithOnlyStagesUpTo(o["up_to"].as<std::string>());
  if (o["rewrite_test_rules"]) c.WithRewriteTestRules(o["rewrite_test_rules"].as<bool>());
  if (o["allow_undefined"]) c.WithAllowUndefinedFunctionCalls(o["allow_undefined"].as<bool>());
  if (o["default_version"]) c.WithDefaultLirraVersion(static_cast<LirraVersion>(o["default_version"].as<int>()));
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
    EXPECT_EQ(ErrorTexts(c->Errors), tc.errors);
    if (tc.want) {
      EXPECT_EQ(ModuleTexts(*c), *tc.want);
    }
    if (!tc.query) continue;
    auto body = ParseBody(*tc.query);
    ASSERT_TRUE(body.has_value()) << body.error().message();
    auto qc = c->QueryCompiler();
    if (tc.options && tc.options["query_package"]) {
      auto pkg = ParsePackage("package " + tc.options["query_package"].as<std::string>());
      ASSERT_TRUE(pkg.has_value());
      qc->WithContext(QueryContext().WithPackage(*pkg));
    }
    if (tc.options && tc.options["query_print"]) qc->WithEnablePrintStatements(true);
    auto compiled = qc->Compile(**body);
    if (!compiled) {
      const Errors* errs = AsErrors(compiled.error());
      ASSERT_NE(errs, nullptr) << compiled.error().message();
      EXPECT_EQ(ErrorTexts(*errs), tc.query_errors);
      continue;
    }
    EXPECT_THAT(tc.query_errors, ::testing::IsEmpty());
    if (tc.want_query) {
      EXPECT_EQ(compiled->String(), *tc.want_query);
    }
  }
}

// The compiler runs on every module of the parser's round-trip corpus without internal faults.
TEST(CompilerCorpus, ParserCorpus) {
  std::vector<std::pair<std::string, std::string>> srcs;
  for (const auto& entry : std::filesystem::directory_iterator(SrcDir() + "/testdata/parser")) {
    if (entry.path().extension() != ".lirra") continue;
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    srcs.emplace_back(entry.path().filename().string(), ss.str());
  }
  ASSERT_FALSE(srcs.empty());
  for (const auto& src : srcs) {
    SCOPED_TRACE(src.first);
    for (bool strict : {false, true}) {
      auto c = CompileSources({src}, [&](Compiler& cc) { cc.WithStrict(strict).SetErrorLimit(0); });
      for (const auto& e : c->Errors) EXPECT_THAT(e->Message, ::testing::Not(HasSubstr("internal compiler error")));
    }
  }
}

}  // namespace
}  // namespace pexo::ast
