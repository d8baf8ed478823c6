#pragma once
// The planner: turns compiled policy modules and query sets into the intermediate plan (pexo/ir), one
// Plan per query set and one Func per rule set a query reaches. The WebAssembly compiler and the query
// interface's compile-to-plan operation consume its output.
//
//   auto p = planner::New();
//   p.WithQueries({{"eval", {compiled_body}, rewritten_vars}}).WithModules(modules).WithBuiltinDecls(decls);
//   OSTREL_ASSIGN_OR_RETURN(std::unique_ptr<ir::Policy> plan, p.Plan());
//
// A planner serves one Plan call and belongs to one thread; it only reads the modules and queries it is
// given. Planning recursion follows the query's nesting, so Plan runs on a thread with a large stack and
// fails with a clear error, never a stack overflow, on input nested beyond it.
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/builtins.h"
#include "pexo/ast/policy.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ir/ir.h"

namespace pexo::planner {

// The queries of one entry point: the compiled query bodies and the map from the variables the query
// compiler generated to the names the user wrote (may be empty).
struct QuerySet {
  std::string Name;
  std::vector<ast::Body> Queries;
  std::unordered_map<std::string, std::string> RewrittenVars;
};

namespace detail {
struct Impl;
}  // namespace detail

class Planner {
 public:
  Planner();
  ~Planner();
  Planner(Planner&&) noexcept;
  Planner& operator=(Planner&&) noexcept;

  // Option setters; each returns this planner.
  Planner& WithQueries(std::vector<QuerySet> queries);
  // The compiled modules whose rules may be planned; kept, they must outlive the planner.
  Planner& WithModules(std::vector<ast::ModulePtr> modules);
  // Every built-in that may be called, by name (and by infix operator).
  Planner& WithBuiltinDecls(std::map<std::string, ast::BuiltinPtr> decls);
  // Lists the rules no query reached in the plan's UnplannedRules.
  Planner& WithUnplannedRules(bool yes);
  // Writes the planner's debug lines to `w`, which must outlive the planner; nullptr changes nothing.
  Planner& WithDebug(std::ostream* w);

  // Plans every query set. The first error of any planning step ends it: no plan is returned then.
  // The texts are those of the planning steps (for example "illegal call: unknown operator %q"); the
  // error of a rule set that reaches itself ("reference to %v is not supported: ...") starts with the
  // source location where one is current. A planner serves one call.
  [[nodiscard]] ostrel::Result<std::unique_ptr<ir::Policy>> Plan();

 private:
  std::unique_ptr<detail::Impl> impl_;
};

// A new planner: no queries, modules or declarations, unplanned rules not listed, debug lines dropped.
Planner New();

}  // namespace pexo::planner
