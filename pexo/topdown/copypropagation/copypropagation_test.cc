/*
 * Runs CopyPropagator over a table of small query bodies and compares the printed result with the
 * expected text. The loop parses each row's body, collects its live variables and applies a fresh
 * propagator to them. The compiler is built once, before the loop, and shared by the rows.
 */
#include "pexo/topdown/copypropagation/copypropagation.h"

#include <gtest/gtest.h>

#include "pexo/ast/compile.h"
#include "pexo/ast/parser.h"

namespace pexo::topdown::copypropagation {
namespace {

struct Case {
  const char* name;
  const char* body;
  std::vector<const char*> live;
  const char* want;
  // Defaults to false, so only the row that needs a non-empty body names it.
  bool ensureNonEmpty = false;
};

const Case kCases[] = {
    {"chain to a constant", "x = y; y = 1", {"x"}, "x = 1"},
    {"two live variables: the first stays", "x = y", {"x", "y"}, "y = x"},
    {"nothing live: empty", "x = y", {}, ""},
    {"nothing live: true when a body is required", "x = y", {}, "true", true},
    {"conflicting constants: unchanged", "x = 1; x = 2", {"x"}, "x = 1; x = 2"},
    {"reference substituted", "z = data.a.b; z.c = 1", {}, "data.a.b.c = 1"},
    {"call result substituted", "count(xs, n); gt(n, 0)", {"xs"}, "gt(count(xs), 0)"},
    {"reference head keeps its equality", "x = [1, 2]; x[i] = 2", {"i"}, "x = [1, 2]; x[i] = 2"},
    {"no-ops dropped, false kept", "equal(1, 1); true; false", {}, "false"},
    {"residual input equality kept", "input.x = 1", {}, "input.x = 1"},
    {"saved variable replaced by its reference", "y = input.a; gt(y, 1)", {}, "gt(input.a, 1)"},
    {"live variable bound by a reference", "y = input.a; gt(y, 1)", {"y"}, "y = input.a; gt(y, 1)"},
};

TEST(CopyPropagationTest, Cases) {
  // The compiler tells the arity of built-ins.
  auto compiler = ast::NewCompiler();
  compiler->Compile({});
  ASSERT_TRUE(compiler->Errors.empty());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto body = ast::ParseBody(c.body);
    // A row that does not parse ends the whole test, whereas a wrong result below is recorded and
    // the remaining rows still run.
    ASSERT_TRUE(body.has_value()) << body.error().message();
    ast::VarSet live;
    for (const char* v : c.live) live.Add(ast::Var::New(v));
    auto p = CopyPropagator::New(live);
    p.WithEnsureNonEmptyBody(c.ensureNonEmpty).WithCompiler(compiler.get());
    // The comparison is on text, so the order of expressions and of operands counts.
    EXPECT_EQ(p.Apply(**body).String(), c.want);
  }
}

}  // namespace
}  // namespace pexo::topdown::copypropagation
