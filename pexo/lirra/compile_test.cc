// Compile of a query object: the module bytes decide as the query's evaluation does.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pexo/ast/compile.h"
#include "pexo/ast/parser.h"
#include "pexo/compiler/wasm/runtime_module.h"
#include "pexo/compiler/wasm/testhost.h"
#include "pexo/lirra/lirra.h"

namespace pexo::lirra {
namespace {

namespace testhost = compiler::wasm::testhost;

// The compiler of one module "p.lirra"; nullptr (with a test failure) when it does not compile.
std::shared_ptr<ast::Compiler> CompilerOf(const std::string& text) {
  auto mod = ast::ParseModuleWithOpts("p.lirra", text, {});
  EXPECT_TRUE(mod.has_value());
  if (!mod) return nullptr;
  std::shared_ptr<ast::Compiler> c(ast::NewCompiler().release());
  c->Compile({{"p.lirra", *mod}});
  EXPECT_FALSE(c->Failed());
  return c->Failed() ? nullptr : c;
}

// A query object compiles to module bytes that decide as its evaluation does; with partial evaluation
// first, the residue over unknown input is what is compiled.
TEST(Compile, QueryObjectToWebAssembly) {
  if (!compiler::wasm::RuntimeModuleAvailable()) GTEST_SKIP() << "no runtime module in this build";
  auto c = CompilerOf("package p\nallow if input.user == \"alice\"\n");
  ASSERT_NE(c, nullptr);
  auto q = lirra::New({lirra::Compiler(c), lirra::Query("x = data.p.allow")});
  auto plain = q->Compile(ostrel::Context());
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  auto pq = lirra::New({lirra::Compiler(c), lirra::Query("data.p.allow"), lirra::Unknowns({"input"})});
  auto partial = pq->Compile(ostrel::Context(), {lirra::CompilePartial(true)});
  ASSERT_TRUE(partial.has_value()) << partial.error().message();
  auto bad = lirra::New({lirra::Compiler(c), lirra::Query("x = data.p.allow(")})->Compile(ostrel::Context());
  EXPECT_FALSE(bad.has_value());
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  for (const auto* r : {&*plain, &*partial}) {
    if (std::string v = testhost::Validate(r->Bytes); !v.empty()) {
      EXPECT_EQ(v, "ok");
    }
    auto out = testhost::Run(
        r->Bytes, {testhost::EvalCall("{}", R"({"user":"alice"})"), testhost::EvalCall("{}", R"({"user":"bob"})")});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_NE((*out)[0].String(), R"(cstring:[])");
    EXPECT_EQ((*out)[1].String(), R"(cstring:[])");
  }
  auto out = testhost::Run(plain->Bytes, {testhost::EvalCall("{}", R"({"user":"alice"})")});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)[0].String(), R"(cstring:[{"x":true}])");
}

// With a debug writer, Compile after partial evaluation writes the residual queries under their
// heading (no support heading without support modules), then the plan.
TEST(Compile, DumpOfThePartialQueriesAndThePlan) {
  if (!compiler::wasm::RuntimeModuleAvailable()) GTEST_SKIP() << "no runtime module in this build";
  auto c = CompilerOf("package p\nallow if input.user == \"alice\"\nallow if input.admin\n");
  ASSERT_NE(c, nullptr);
  std::ostringstream dump;
  auto q =
      lirra::New({lirra::Compiler(c), lirra::Query("data.p.allow"), lirra::Unknowns({"input"}), lirra::Dump(&dump)});
  auto r = q->Compile(ostrel::Context(), {lirra::CompilePartial(true)});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string text = dump.str();
  const std::string head = "QUERIES (2 total):\n" + std::string(18, '-') + "\n";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  std::istringstream lines(text.substr(head.size()));
  std::string first, second, empty;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, empty);
  EXPECT_NE(first.find("input.user"), std::string::npos) << text;
  EXPECT_NE(second.find("input.admin"), std::string::npos) << text;
  EXPECT_EQ(empty, "");
  EXPECT_EQ(text.find("SUPPORT"), std::string::npos) << text;
  const size_t plan = text.find("\nPLAN:\n-----\n*ir.Policy");
  ASSERT_NE(plan, std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

// Partial evaluation that leaves support modules (a default value cannot be inlined): the compiled
// residue finds the support rules and decides as the evaluation does.
TEST(Compile, PartialResidueWithSupportModules) {
  if (!compiler::wasm::RuntimeModuleAvailable()) GTEST_SKIP() << "no runtime module in this build";
  auto c = CompilerOf("package p\ndefault allow := false\nallow if input.user == \"alice\"\n");
  ASSERT_NE(c, nullptr);
  std::ostringstream dump;
  auto q = lirra::New(
      {lirra::Compiler(c), lirra::Query("x = data.p.allow"), lirra::Unknowns({"input"}), lirra::Dump(&dump)});
  auto r = q->Compile(ostrel::Context(), {lirra::CompilePartial(true)});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(dump.str().find("SUPPORT (1 total):\n------------------\n"), std::string::npos) << dump.str();
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  auto out = testhost::Run(
      r->Bytes, {testhost::EvalCall("{}", R"({"user":"alice"})"), testhost::EvalCall("{}", R"({"user":"bob"})")});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ((*out)[0].String(), R"(cstring:[{"x":true}])") << dump.str();
  EXPECT_EQ((*out)[1].String(), R"(cstring:[{"x":false}])");
}

// Regression: partial evaluation leaves a comparison on the input as a bare call term and a call
// nested in a negated call; the compiled residue must test both as the evaluator does, never answer
// for everyone, and compile (the nested call failed to plan).
TEST(Compile, PartialResidueKeepsBareAndNestedCalls) {
  if (!compiler::wasm::RuntimeModuleAvailable()) GTEST_SKIP() << "no runtime module in this build";
  struct Case {
    const char* module;
    const char* query;
    std::vector<std::pair<const char*, const char*>> answers;  // input text ("" for none), result set
  };
  const Case cases[] = {
      {"package p\nallow := input.role == \"admin\"\n",
       "data.p.allow",
       {{R"({"role":"admin"})", "[{}]"}, {R"({"role":"guest"})", "[]"}, {"{}", "[]"}, {"", "[]"}}},
      {"package p\nbig := input.n > 3\n", "data.p.big", {{R"({"n":4})", "[{}]"}, {R"({"n":3})", "[]"}, {"", "[]"}}},
      {"package p\nallow if not count(input.xs) > 2\n",
       "x = data.p.allow",
       {{R"({"xs":[1]})", R"([{"x":true}])"}, {R"({"xs":[1,2,3]})", "[]"}, {"{}", "[]"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    auto compiler = CompilerOf(c.module);
    ASSERT_NE(compiler, nullptr);
    auto q = lirra::New({lirra::Compiler(compiler), lirra::Query(c.query), lirra::Unknowns({"input"})});
    auto r = q->Compile(ostrel::Context(), {lirra::CompilePartial(true)});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    if (!testhost::Unavailable().empty()) continue;
    std::vector<testhost::Call> calls;
    for (const auto& [input, want] : c.answers) calls.push_back(testhost::EvalCall("{}", input));
    auto out = testhost::Run(r->Bytes, calls);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ((*out)[i].String(), std::string("cstring:") + c.answers[i].second) << c.answers[i].first;
    }
  }
}

// A function whose values conflict for every input fails to compile after partial evaluation with
// the conflict its evaluation reports; it is never compiled to a module that allows every input.
TEST(Compile, PartialEvaluationReportsConflictsItsEvaluationReports) {
  auto c = CompilerOf("package p\nf(x) := false if x > 0\nf(x) := true if x > 1\nallow if f(5)\n");
  ASSERT_NE(c, nullptr);
  const std::string conflict = "eval_conflict_error: function data.p.f produced conflicting values for the same inputs";
  auto evaluated = lirra::New({lirra::Compiler(c), lirra::Query("data.p.allow")})->Eval(ostrel::Context());
  ASSERT_FALSE(evaluated.has_value());
  EXPECT_NE(evaluated.error().message().find(conflict), std::string::npos) << evaluated.error().message();
  auto q = lirra::New({lirra::Compiler(c), lirra::Query("data.p.allow"), lirra::Unknowns({"input"})});
  auto r = q->Compile(ostrel::Context(), {lirra::CompilePartial(true)});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find(conflict), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace pexo::lirra
