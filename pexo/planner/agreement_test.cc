// The planner shown right by running its plans: for each case of the table, the plan interpreted over
// the input and data gives the same result set as the evaluator, through the query interface, on the
// same modules; so does the plan of the case's residue after partial evaluation over unknown input.
// Also the to-do workload's policy over all its requests.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "pexo/ast/convert.h"
#include "pexo/ir/walk.h"
#include "pexo/planner/agreement_testutil.h"
#include "pexo/planner/testutil.h"

namespace pexo::planner {
namespace {

using testutil::Agree;
using testutil::Case;
using testutil::Evaluate;
using testutil::ValueOf;

enum class Mode { kQuery, kPartial };

// The interpreter's answer on the plan of the query (or of its residue), in the same form.
std::string Interpret(const Case& c, Mode mode, std::string* plan = nullptr) {
  testutil::PlanOptions opts;
  opts.Version = c.version;
  auto p = mode == Mode::kQuery ? testutil::PlanModules(c.modules, c.query, opts) : testutil::PlanPartial(c);
  if (!p) return "error: " + p.error().message();
  if (plan != nullptr) *plan = ir::PrettyString(p->get());
  testutil::Interpreter in(**p);
  auto rs = in.Run("eval", ValueOf(c.input), ValueOf(c.data));
  if (!rs) return "error: " + rs.error().message();
  return testutil::ResultText(**rs);
}

// Runs the cases and prints how many agree. A case with a written answer checks both the plan and the
// evaluator against it. The plan of a residue agrees with the evaluator on the variables both report
// (testutil::AgreeOnShared), or gives the case's written residue answer.
void RunTable(std::string_view table, const std::vector<Case>& cases, Mode mode = Mode::kQuery) {
  int agreed = 0;
  int defined = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plan;
    const std::string evaluated = Evaluate(c);
    const std::string got = Interpret(c, mode, &plan);
    const bool failed = evaluated.rfind("error", 0) == 0;
    if (!failed && !got.empty()) ++defined;
    EXPECT_EQ(failed, c.fails) << "evaluator: " << evaluated;
    if (mode == Mode::kPartial && c.residueWant) {
      EXPECT_EQ(got, *c.residueWant) << plan;
      continue;
    }
    if (c.want) {
      EXPECT_EQ(evaluated, *c.want) << "evaluator";
      const bool same = mode == Mode::kQuery ? got == *c.want : testutil::AgreeOnShared(*c.want, got);
      EXPECT_TRUE(same) << "want:\n" << *c.want << "plan:\n" << got << "\n" << plan;
      if (same && evaluated == *c.want) ++agreed;
      continue;
    }
    if (mode == Mode::kQuery ? Agree(evaluated, got) : testutil::AgreeOnShared(evaluated, got)) {
      ++agreed;
    } else {
      ADD_FAILURE() << "evaluator:\n" << evaluated << "plan:\n" << got << "\n" << plan;
    }
  }
  std::cout << (mode == Mode::kPartial ? "residue " : "") << "agreement on " << table << ": " << agreed << " of "
            << cases.size() << " cases (" << defined << " with results)\n";
}

TEST(Agreement, RuleKinds) { RunTable("rule kinds", testutil::RuleKindCases()); }

TEST(Agreement, Builtins) {
  int rejected = 0;
  RunTable("built-ins", testutil::BuiltinCases(&rejected));
  std::cout << "built-ins left out because the compiler rejects the sample call: " << rejected << "\n";
}

// The residue of partial evaluation over unknown input keeps what depends on the input, such as
// comparisons and calls left bare or nested in other calls: its plan must decide as the evaluator does.
// The built-ins take their arguments from the input, so that their calls stay in the residue.
TEST(Agreement, RuleKindsAfterPartialEvaluation) { RunTable("rule kinds", testutil::RuleKindCases(), Mode::kPartial); }

TEST(Agreement, BuiltinsAfterPartialEvaluation) {
  int rejected = 0;
  RunTable("built-ins", testutil::BuiltinCases(&rejected, /*argsFromInput=*/true), Mode::kPartial);
}

// The to-do workload's policy plans, and its plan decides every request as the evaluator does and as
// the workload expects.
void CheckTinyTodo(const std::string& dir, int size, size_t requests) {
  auto w = testutil::LoadTinyTodo(dir, size);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  // Only the floor decision's package is out of the query's reach.
  for (const ir::UnplannedRule& u : w->plan->UnplannedRules) EXPECT_EQ(u.Path.rfind("data.tinytodo_floor.", 0), 0u);
  auto dataValue = ast::InterfaceToValue(w->data);
  ASSERT_TRUE(dataValue.has_value());

  testutil::Interpreter interp(*w->plan);
  size_t same = 0;
  size_t allowed = 0;
  for (size_t i = 0; i < w->inputs.size(); ++i) {
    auto input = ast::InterfaceToValue(w->inputs[i]);
    ASSERT_TRUE(input.has_value());
    auto got = interp.Run("eval", *input, *dataValue);
    ASSERT_TRUE(got.has_value()) << "request " << i << ": " << got.error().message();
    const std::string text = testutil::ResultText(**got);
    ASSERT_TRUE(text == "{\"x\":true}\n" || text == "{\"x\":false}\n") << "request " << i << ": " << text;
    const bool planned = text == "{\"x\":true}\n";
    EXPECT_EQ(planned, w->evaluated[i]) << "request " << i;
    EXPECT_EQ(planned, w->expected[i]) << "request " << i;
    if (planned == w->evaluated[i]) ++same;
    if (planned) ++allowed;
  }
  EXPECT_EQ(w->inputs.size(), requests);
  std::cout << "tinytodo (size " << size << "): the plan decides " << same << " of " << w->inputs.size()
            << " requests as the evaluator (" << allowed << " allowed)\n";
}

// The small copy in the repository, always.
TEST(Agreement, TinyTodo) { CheckTinyTodo(testutil::SmallTinyTodoDir(), 10, 300); }

// The full workload at size 100, where it is found.
TEST(Agreement, TinyTodoFullWorkload) {
  std::string why;
  const std::string dir = testutil::FullTinyTodoDir(&why);
  if (dir.empty()) GTEST_SKIP() << why;
  CheckTinyTodo(dir, 100, 10000);
}

}  // namespace
}  // namespace pexo::planner
