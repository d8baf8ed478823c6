#pragma once
// Test support of the planner: planning module texts and a query as the query interface does, and a
// small interpreter of plans that follows the plan's run-time semantics (blocks and breaks, assign-once
// and insert-once conflicts, scans, with statements, calls of plan functions and of the evaluator's
// built-ins, dynamic calls through the function mapping). Tests compare what it computes on a plan with
// what the evaluator computes on the same modules, input and data.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/lirra_version.h"
#include "pexo/ast/term.h"
#include "pexo/ir/ir.h"

namespace pexo::topdown {
class ByteReader;
}

namespace pexo::planner::testutil {

// The clock and the source of randomness of every evaluation in the agreement tests, so that the
// non-deterministic built-ins answer alike in the evaluator, the plan interpreter and compiled modules.
constexpr int64_t kFixedTimeNs = 1'700'000'000'123'456'789;
// A fresh source that gives the same bytes each time: 0x5a, 0x5b, ... counting up.
std::shared_ptr<topdown::ByteReader> FixedSeed();

// Calls the evaluator's implementation of a built-in as the evaluator does, with the fixed clock and
// seed: the result, nullptr when it is undefined or the built-in fails, or the error of a failure that
// halts the evaluation (a halt, or a bound that is hit). A relation's answers come as one array.
ostrel::Result<ast::ValuePtr> CallEvaluatorBuiltin(const std::string& name, std::span<const ast::ValuePtr> args);

struct PlanOptions {
  ast::LirraVersion Version = ast::LirraVersion::kV1;
  std::ostream* Debug = nullptr;
  bool UnplannedRules = false;
};

// Parses the modules (named "mod<i>.lirra"), compiles them for planning and plans the query as the
// query set "eval". Parse and compile errors are returned as errors too.
ostrel::Result<std::unique_ptr<ir::Policy>> PlanModules(const std::vector<std::string>& modules, std::string_view query,
                                                        const PlanOptions& opts = {});
// Plans the query over modules already compiled (for planning) by `c`.
ostrel::Result<std::unique_ptr<ir::Policy>> PlanCompiled(ast::Compiler& c, std::string_view query,
                                                         const PlanOptions& opts = {});

// Runs plans of one policy. Values are those of the policy language; a plan's result is the set of
// objects its ResultSetAddStmt statements added.
class Interpreter {
 public:
  explicit Interpreter(const ir::Policy& policy);

  // Runs the plan named `plan` with the input (nullptr: no input) and the data document. Fails with
  // "var assignment conflict" or "object insert conflict" as a plan does, with the error of a built-in
  // that halts the evaluation, and on plans the model does not allow (reads of undefined locals,
  // unknown functions, breaks beyond the outermost block).
  ostrel::Result<ast::ValuePtr> Run(std::string_view plan, const ast::ValuePtr& input, const ast::ValuePtr& data);

  // Statements executed by the last Run.
  uint64_t Steps() const { return steps_; }

 private:
  struct Frame;
  ostrel::Result<int64_t> runBlock(const ir::Block& b, Frame& f);
  ostrel::Result<int64_t> runStmt(const ir::Stmt& s, Frame& f);
  ostrel::Result<ast::ValuePtr> callFunc(const ir::Func& fn, std::vector<ast::ValuePtr> args);
  ostrel::Result<ast::ValuePtr> callBuiltin(const std::string& name, const std::vector<ast::ValuePtr>& args,
                                            bool* isVoid);
  ostrel::Result<ast::ValuePtr> read(const ir::Operand& op, const Frame& f) const;

  const ir::Policy& policy_;
  std::map<std::string, const ir::Func*> funcs_;
  std::map<std::vector<std::string>, const ir::Func*> mapping_;
  std::map<std::string, const ir::BuiltinFunc*> builtins_;
  ast::Rc<ast::Set> results_;
  uint64_t steps_ = 0;
  int depth_ = 0;
};

// The bindings of a result set as text: the JSON form of each result object, sorted, one per line.
std::string ResultText(const ast::Value& results);

}  // namespace pexo::planner::testutil
