#pragma once
// The agreement table of the planner and the WebAssembly compiler: policies, queries, input and data
// covering every rule kind and the evaluator's built-ins, with the evaluator's answer to compare with.
// Test-only code.
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/lirra_version.h"
#include "pexo/ir/ir.h"
#include "pexo/ast/term.h"
#include "pexo/util/native.h"

namespace pexo::lirra {
class Lirra;
}

namespace pexo::planner::testutil {

struct Case {
  std::string name;
  std::vector<std::string> modules;
  std::string query;
  std::string input = "{}";
  std::string data = "{}";
  ast::LirraVersion version = ast::LirraVersion::kV1;
  // The answer written out, which the plan and the evaluator must both give.
  std::optional<std::string> want;
  // The evaluation ends in an error (for both).
  bool fails = false;
  // Where the residue of partial evaluation cannot keep the evaluator's answer, the answer it gives;
  // the case says why.
  std::optional<std::string> residueWant;
};

util::Native NativeOf(const std::string& json);
ast::ValuePtr ValueOf(const std::string& json);

// The evaluator's answer: each result's bindings as JSON, sorted and without repeats, one per line; or
// "error: ..." when evaluation fails.
std::string Evaluate(const Case& c);

// The case's query object for partial evaluation, as Compile with partial evaluation takes it: the
// modules compiled, the data in its store, the input unknown, the clock and the seed fixed; `dump` (if
// any) receives the query object's debug dump.
[[nodiscard]] ostrel::Result<std::shared_ptr<lirra::Lirra>> PartialQuery(const Case& c, std::ostream* dump = nullptr);

// The plan of the case's residue, as Compile with partial evaluation makes it.
[[nodiscard]] ostrel::Result<std::unique_ptr<ir::Policy>> PlanPartial(const Case& c);

// Whether two answers agree: the same lines, or both an error.
bool Agree(const std::string& a, const std::string& b);

// Whether the evaluator's answer and that of a residue agree on the variables both report: both an
// error, or the same lines once each is cut down to those variables. Partial evaluation drops the
// query's variables that it propagates away (those of `:=`) and may report variables of the rules it
// inlined, but it keeps whether and how often the query holds and the values of the variables kept.
bool AgreeOnShared(const std::string& evaluator, const std::string& residue);

// Every rule kind: complete, partial set and object rules, functions, defaults, else chains, with,
// every, not, comprehensions, references mixing rule results and base data, dynamic lookups.
std::vector<Case> RuleKindCases();

// Every built-in of the evaluator's catalogue that gives a result and answers equal calls alike, called
// once with literals of its declared argument types, and the relations and output operands. A call the
// compiler rejects for these literals is left out and counted in `rejected`. With `argsFromInput`,
// each literal that JSON can hold (all but sets) is passed in the input instead, so that partial
// evaluation over unknown input leaves the call to the residue.
std::vector<Case> BuiltinCases(int* rejected, bool argsFromInput = false);

// The to-do workload at one size: its policy planned for the decision "x = data.tinytodo.allowed", its
// data, and per request the input, the evaluator's decision and the expected one.
struct TinyTodoWorkload {
  std::unique_ptr<ir::Policy> plan;
  util::Native data;
  std::vector<util::Native> inputs;
  std::vector<bool> evaluated;
  std::vector<bool> expected;
};
// The small copy of the workload kept in the repository: bundle-10 and its first 300 requests.
std::string SmallTinyTodoDir();
// The full workload (sizes 10, 100 and 1 000, 10 000 requests each), which lives outside the
// repository: the folder the setting OSTREL_TINYTODO_DIR names, else shared/bench/tinytodo beside the
// checkout (or beside the folder above it, for a worktree kept one level down). Empty when neither
// holds it; `why` then says where it was looked for.
std::string FullTinyTodoDir(std::string* why);
// Loads bundle-<size> and inputs-<size>.json from the folder.
[[nodiscard]] ostrel::Result<TinyTodoWorkload> LoadTinyTodo(const std::string& dir, int size);

}  // namespace pexo::planner::testutil
